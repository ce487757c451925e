// Replaced by the X11 backend.
namespace fernhold::platform {}

// Replaced by the recording backend.
namespace fernhold::platform {}

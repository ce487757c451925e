namespace fernhold {}

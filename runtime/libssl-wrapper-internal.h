// Test hooks of the OpenSSL run-time loader. Production code never calls
// these.
#pragma once

namespace rt {

// Replaces the library names tried by open_ssl_lib / open_crypto_lib
// (NULL-terminated lists; nullptr restores the built-in list).
void ssl_set_search_names(const char *const *ssl_names, const char *const *crypto_names);

// Forgets the loaded libraries and the stored version, as if nothing had
// been loaded (the libraries themselves stay mapped).
void ssl_forget_libs();

} // namespace rt

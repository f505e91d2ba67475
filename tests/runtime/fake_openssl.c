/* Stand-ins for OpenSSL libraries of other releases, loaded by the loader's
 * tests through its test hook. Each variant exports only what that release
 * would; fake_calls records which functions ran. */
int fake_calls;

#if defined(FAKE_CRYPTO_10)
unsigned long SSLeay(void) { return 0x1000207fUL; }
void ERR_load_crypto_strings(void) { fake_calls += 1; }
void ERR_free_strings(void) { fake_calls += 100; }
#elif defined(FAKE_SSL_10)
int SSL_library_init(void)
{
    fake_calls += 1;
    return 1;
}
void SSL_load_error_strings(void) { fake_calls += 10; }
#elif defined(FAKE_CRYPTO_11)
unsigned long OpenSSL_version_num(void) { return 0x1010107fUL; }
/* Present, but a 1.1 library must not be asked for it. */
void ERR_load_crypto_strings(void) { fake_calls += 1; }
#elif defined(FAKE_EMPTY)
/* A library that lacks every function. */
#else
#error "pick a variant"
#endif

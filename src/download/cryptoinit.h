// OpenSSL for the library: set up once, without its exit-time cleanup.
//
// A host may call exit() while a download worker hashes or reads: had
// OpenSSL registered its cleanup with atexit, exit would free what the
// worker is using. The library owns none of the process's exit, so it asks
// OpenSSL to leave its state to the process's end.
#ifndef CRYPTOINIT_H
#define CRYPTOINIT_H

// Initialises libcrypto with OPENSSL_INIT_NO_ATEXIT, once per process; every
// use of libcrypto by the library comes after a call. Returns false when the
// initialisation failed (then nothing of libcrypto may be used). Any thread;
// later calls only return the first one's result.
bool DL_InitCrypto() noexcept;

#endif

// Certificates for the HTTPS tests, made when a test first asks for them
// (ECDSA P-256 keys, SHA-256 signatures) and kept for the rest of the
// process. Nothing here is checked in and no key leaves the test.
//
//   ca          the CA the tests trust ("velmio test CA")
//   localhost   a leaf for "localhost" signed by ca, valid 2020-2049
//   wrongHost   a leaf for "wrong.example" signed by ca
//   expired     a leaf for "localhost" signed by ca, valid only in 2010
//   otherCa     a leaf for "localhost" signed by a second CA, not trusted
#pragma once

#include <string>

namespace peer {

struct TestCert {
    std::string certPem;  // the leaf's certificate, PEM
    std::string keyPem;   // its private key, PEM
};

struct TestPki {
    std::string caPem;       // the trusted CA's certificate
    std::string otherCaPem;  // the second CA's certificate
    TestCert localhost;
    TestCert wrongHost;
    TestCert expired;
    TestCert otherCa;
};

// The certificates, made once per process. Aborts the test program when
// mbed TLS cannot make them.
const TestPki& GetTestPki();

// Writes text to dir + name (dir ends in '/'); returns the path, or an empty
// string on failure.
std::string WriteTestFile(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace peer

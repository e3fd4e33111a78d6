// The test certificates, made with mbed TLS's key generation and X.509
// writer.
#include "tests/peer/testCa.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace peer {
namespace {

struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        const char* pers = "velmio test ca";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                  reinterpret_cast<const unsigned char*>(pers), strlen(pers)) != 0)
            Die("seed");
    }
    ~Rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    [[noreturn]] static void Die(const char* what) {
        fprintf(stderr, "testCa: %s failed\n", what);
        abort();
    }
};

struct Key {
    mbedtls_pk_context pk;
    explicit Key(Rng& rng) {
        mbedtls_pk_init(&pk);
        if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
            mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random,
                                &rng.drbg) != 0)
            Rng::Die("key generation");
    }
    ~Key() { mbedtls_pk_free(&pk); }
    std::string Pem() {
        unsigned char buf[2048];
        if (mbedtls_pk_write_key_pem(&pk, buf, sizeof buf) != 0) Rng::Die("key PEM");
        return reinterpret_cast<const char*>(buf);
    }
};

// One certificate for subject's key, signed by issuer's key.
std::string MakeCert(Rng& rng, Key& subject, const char* subjectName, Key& issuer, const char* issuerName,
                     bool bCa, int serial, const char* notBefore, const char* notAfter) {
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi sn;
    mbedtls_mpi_init(&sn);
    mbedtls_mpi_lset(&sn, serial);
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &subject.pk);
    mbedtls_x509write_crt_set_issuer_key(&crt, &issuer.pk);
    int r = mbedtls_x509write_crt_set_serial(&crt, &sn);
    if (r == 0) r = mbedtls_x509write_crt_set_subject_name(&crt, subjectName);
    if (r == 0) r = mbedtls_x509write_crt_set_issuer_name(&crt, issuerName);
    if (r == 0) r = mbedtls_x509write_crt_set_validity(&crt, notBefore, notAfter);
    if (r == 0) r = mbedtls_x509write_crt_set_basic_constraints(&crt, bCa ? 1 : 0, bCa ? 0 : -1);
    if (r == 0)
        r = mbedtls_x509write_crt_set_key_usage(&crt,
                                                bCa ? MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN
                                                    : MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
    if (r == 0) r = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
    if (r == 0) r = mbedtls_x509write_crt_set_authority_key_identifier(&crt);
    unsigned char buf[4096];
    if (r == 0) r = mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, mbedtls_ctr_drbg_random, &rng.drbg);
    mbedtls_mpi_free(&sn);
    mbedtls_x509write_crt_free(&crt);
    if (r != 0) Rng::Die("certificate");
    return reinterpret_cast<const char*>(buf);
}

TestPki* MakePki() {
    Rng rng;
    Key ca(rng), other(rng), leaf(rng), wrong(rng), old(rng), stranger(rng);
    const char* caName = "CN=velmio test CA,O=velmio tests";
    const char* otherName = "CN=velmio other test CA,O=velmio tests";
    const char* from = "20200101000000";
    const char* to = "20491231235959";
    auto* pki = new TestPki;
    pki->caPem = MakeCert(rng, ca, caName, ca, caName, true, 1, from, to);
    pki->otherCaPem = MakeCert(rng, other, otherName, other, otherName, true, 1, from, to);
    pki->localhost = {MakeCert(rng, leaf, "CN=localhost", ca, caName, false, 2, from, to), leaf.Pem()};
    pki->wrongHost = {MakeCert(rng, wrong, "CN=wrong.example", ca, caName, false, 3, from, to), wrong.Pem()};
    pki->expired = {
        MakeCert(rng, old, "CN=localhost", ca, caName, false, 4, "20100101000000", "20101231235959"),
        old.Pem()};
    pki->otherCa = {MakeCert(rng, stranger, "CN=localhost", other, otherName, false, 2, from, to),
                    stranger.Pem()};
    return pki;
}

}  // namespace

const TestPki& GetTestPki() {
    static TestPki* pki = MakePki();
    return *pki;
}

std::string WriteTestFile(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + name;
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return std::string();
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    return ok ? path : std::string();
}

}  // namespace peer

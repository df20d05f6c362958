#include "tls_support.h"

#include "vfspipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtest {

namespace {

constexpr long DAY = 24 * 60 * 60;

// Deleters that let unique_ptr release OpenSSL objects through the library's own free functions.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A key and the certificate for it.
struct KeyAndCert {
    Key key;
    Cert cert;
};

// What differs between the test certificates; MakeCert sets the rest alike. Both times are offsets
// that may be negative: -3 * DAY to -DAY describes a certificate that ran out yesterday.
struct CertShape {
    const char *commonname;
    const char *altnames; // "IP:127.0.0.1,DNS:one.test"; null for none
    bool ca;
    long notbefore; // seconds from now
    long notafter;
};

// Builds an extension from OpenSSL's configuration text. The context supplies both certificates
// because some values are computed: "hash" from the subject's public key, "keyid" from the
// signer's key identifier.
void AddExtension(X509 *cert, X509 *signer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        // The certificate takes its own copy, so ext is still ours to free; -1 appends it at the
        // end.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A new P-256 key and a certificate for it, signed by signedby (or by itself).
KeyAndCert MakeCert(const CertShape &shape, const KeyAndCert *signedby)
{
    // Counts up across calls, since an issuer may not use the same serial number twice.
    static long serial = 1;
    KeyAndCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    X509 *x = out.cert.get();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), shape.notbefore);
    X509_gmtime_adj(X509_getm_notAfter(x), shape.notafter);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(shape.commonname), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, which is why its subject name must be filled in
    // before this point.
    X509 *signer = signedby ? signedby->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // Has to come before the extensions: the subject key identifier is a hash of this key.
    X509_set_pubkey(x, out.key.get());
    AddExtension(x, signer, NID_basic_constraints, shape.ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(x, signer, NID_key_usage,
                 shape.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
    // Copies the signer's subject key identifier, which is there because each certificate made
    // here gets one.
    if (signedby)
        AddExtension(x, signer, NID_authority_key_identifier, "keyid");
    if (shape.altnames)
        AddExtension(x, signer, NID_subject_alt_name, shape.altnames);
    // Comes last because the signature covers all the fields and extensions set above; a later
    // change would invalidate it.
    X509_sign(x, signedby ? signedby->key.get() : out.key.get(), EVP_sha256());
    return out;
}

std::string Pem(const KeyAndCert &i, bool withkey)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, i.cert.get());
    if (withkey)
        PEM_write_bio_PrivateKey(b, i.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string text(data, static_cast<size_t>(n));
    BIO_free(b);
    return text;
}

void MakePki(TestPki *pki)
{
    const std::string &d = pki->dir.path;
    KeyAndCert ca = MakeCert({"Vyrmark test CA", nullptr, true, -DAY, 30 * DAY}, nullptr);
    KeyAndCert rogue = MakeCert({"Untrusted test CA", nullptr, true, -DAY, 30 * DAY}, nullptr);
    KeyAndCert middle = MakeCert({"Vyrmark test intermediate", nullptr, true, -DAY, 30 * DAY}, &ca);
    pki->ca = d + "/ca.pem";
    WriteFile(pki->ca, Pem(ca, false));
    struct Leaf {
        std::string *path;
        const char *name;
        CertShape shape;
        const KeyAndCert *signedby;
        const KeyAndCert *sentwith; // a CA certificate that follows the leaf, or null
    };
    const CertShape local{"127.0.0.1", "IP:127.0.0.1", false, -DAY, 30 * DAY};
    const Leaf leaves[] = {
        {&pki->ip, "ip", {"127.0.0.1", "IP:127.0.0.1,IP:::1", false, -DAY, 30 * DAY}, &ca, nullptr},
        {&pki->one, "one", {"one.test", "DNS:one.test", false, -DAY, 30 * DAY}, &ca, nullptr},
        {&pki->two, "two", {"two.test", "DNS:two.test", false, -DAY, 30 * DAY}, &ca, nullptr},
        {&pki->selfsigned, "selfsigned", local, nullptr, nullptr},
        {&pki->otherca, "otherca", local, &rogue, &rogue},
        {&pki->nointermediate, "nointermediate", local, &middle, nullptr},
        {&pki->expired, "expired", {"127.0.0.1", "IP:127.0.0.1", false, -3 * DAY, -DAY}, &ca,
         nullptr},
        {&pki->wrongname, "wrongname", {"other.test", "DNS:other.test", false, -DAY, 30 * DAY},
         &ca, nullptr},
        {&pki->cnonly, "cnonly", {"cnonly.test", nullptr, false, -DAY, 30 * DAY}, &ca, nullptr},
    };
    for (const Leaf &l : leaves) {
        *l.path = d + "/" + l.name + ".pem";
        std::string chain = l.sentwith ? Pem(*l.sentwith, false) : "";
        WriteFile(*l.path, Pem(MakeCert(l.shape, l.signedby), true) + chain, 0600);
    }
    mkdir((d + "/certs").c_str(), 0755);
    setenv("SSL_CERT_FILE", pki->ca.c_str(), 1);
    setenv("SSL_CERT_DIR", (d + "/certs").c_str(), 1);
}

// The completion callback has no room for the caller's data: the body goes
// here, read by FetchOnWorker once the worker ended.
std::string completedbody;

// Runs as the completion callback and empties the pipe while the record still exists.
void KeepBody(DlRecord *dl)
{
    completedbody = DrainPipe(dl->file);
}

} // namespace

Fetched FetchOnWorker(const std::string &url)
{
    Fetched f;
    completedbody.clear();
    DlRecord *dl = DL_Create(url.c_str());
    if (!dl)
        return f;
    DL_CreateThread(dl, VFSPIPE_Open(), KeepBody);
    EXPECT_TRUE(WaitFor([&] { return DL_WorkerEnded(dl); }, 30)) << url;
    f.status = dl->status.load();
    f.replycode = dl->replycode.load();
    f.received = dl->received.load();
    f.cause = dl->cause.load();
    DL_Close(dl);
    f.body = completedbody;
    return f;
}

const TestPki &Pki()
{
    // Made once and kept for the process: the library reads the trust store
    // once, when it makes its TLS context. Its folder goes when the process
    // ends (exit runs the destructor).
    static TestPki pki;
    static const bool made = (MakePki(&pki), true);
    (void)made;
    return pki;
}

// pem serves as both certificate and key, so the file must hold the two, as the leaf files from
// MakePki do. serverconfig follows the TLS lines and must consist of complete directives.
bool StartTlsNginx(NginxServer &nginx, const std::string &pem, const std::string &serverconfig,
                   const std::string &protocols)
{
    nginx.listenoptions = " ssl";
    return nginx.Start("    ssl_certificate " + pem + ";\n    ssl_certificate_key " + pem +
                       ";\n    ssl_protocols " + protocols + ";\n" + serverconfig);
}

// The host is the address the pki->ip certificate is issued for; path must begin with a slash, as
// it directly follows the port.
std::string HttpsUrl(const NginxServer &nginx, const std::string &path)
{
    return "https://127.0.0.1:" + std::to_string(nginx.port) + path;
}

bool TinyProxy::Installed()
{
    return access(TINYPROXY_BINARY, X_OK) == 0;
}

bool TinyProxy::Start(const std::string &configextra)
{
    // As with nginx: the port may be taken before tinyproxy binds it.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = FreePort();
        std::string conf = dir / "tinyproxy.conf";
        WriteFile(conf, "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 32\n"
                            "Allow 127.0.0.1\nViaProxyName \"vyrtestproxy\"\n" +
                            configextra + "\n");
        // With -d tinyproxy stays in the foreground, so pid is the proxy itself and the destructor
        // can stop it.
        pid = StartListeningChild({TINYPROXY_BINARY, "-d", "-c", conf}, port, dir / "tinyproxy.log");
        if (pid > 0)
            return true;
        // Overwritten on each attempt: after five failures it holds the log as read after the last
        // one.
        error = Log();
    }
    return false;
}

TinyProxy::~TinyProxy()
{
    StopChild(pid);
}

} // namespace vyrtest

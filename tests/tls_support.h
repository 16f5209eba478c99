// Certificates for the tests, made at run time with the TLS library into a
// folder of the test's: CAs, certificates they sign (for names and
// addresses, valid or expired) and their keys, as PEM files. Nothing of it
// is ever checked in. And a blocking TLS client of a loopback port.
// Header-only, for any test that needs a peer.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.h"

namespace zelq_test {

class TestPki {
public:
	explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

	struct Files {
		std::string certificate;
		std::string key;
	};

	// A self-signed CA called `name`.
	Files ca(const std::string &name)
	{
		Entry entry;
		entry.key = make_key();
		entry.cert = make_cert(name, entry.key.get(), nullptr, nullptr, {}, 0, 3600, true);
		return keep(name, std::move(entry));
	}

	// A certificate for `alt_names` ("DNS:localhost", "IP:127.0.0.1"), signed
	// by the CA `issuer`, valid from now + `from_s` to now + `to_s`.
	Files leaf(const std::string &name, const std::string &issuer, const std::vector<std::string> &alt_names,
		long from_s = -60, long to_s = 3600)
	{
		const Entry &signer = entries_.at(issuer);
		Entry entry;
		entry.key = make_key();
		entry.cert = make_cert(name, entry.key.get(), signer.cert.get(), signer.key.get(), alt_names, from_s, to_s,
			false);
		return keep(name, std::move(entry));
	}

	std::string path(const std::string &file) const { return dir_ + "/" + file; }

private:
	struct KeyFree {
		void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
	};
	struct CertFree {
		void operator()(X509 *cert) const { X509_free(cert); }
	};
	struct Entry {
		std::unique_ptr<EVP_PKEY, KeyFree> key;
		std::unique_ptr<X509, CertFree> cert;
	};

	static std::unique_ptr<EVP_PKEY, KeyFree> make_key()
	{
		std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
		if (!key)
			throw std::runtime_error("cannot make a key");
		return key;
	}

	static void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
	{
		X509V3_CTX ctx;
		X509V3_set_ctx_nodb(&ctx);
		X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
		X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
		if (!ext)
			throw std::runtime_error("cannot make extension " + value);
		X509_add_ext(cert, ext, -1);
		X509_EXTENSION_free(ext);
	}

	static std::unique_ptr<X509, CertFree> make_cert(const std::string &name, EVP_PKEY *key, X509 *issuer,
		EVP_PKEY *issuer_key, const std::vector<std::string> &alt_names, long from_s, long to_s, bool is_ca)
	{
		std::unique_ptr<X509, CertFree> cert(X509_new());
		static long serial = 1;
		X509_set_version(cert.get(), 2);
		ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
		X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
		X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_s);
		X509_set_pubkey(cert.get(), key);
		X509_NAME *subject = X509_get_subject_name(cert.get());
		X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
			reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
		X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
		add_extension(cert.get(), issuer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
		if (is_ca)
			add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
		add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
		if (issuer)
			add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
		if (!alt_names.empty()) {
			std::string list;
			for (const std::string &alt : alt_names)
				list += (list.empty() ? "" : ",") + alt;
			add_extension(cert.get(), issuer, NID_subject_alt_name, list);
		}
		if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
			throw std::runtime_error("cannot sign " + name);
		return cert;
	}

	Files keep(const std::string &name, Entry entry)
	{
		Files files{path(name + ".crt"), path(name + ".key")};
		write_pem(files.certificate, [&](FILE *out) { return PEM_write_X509(out, entry.cert.get()); });
		write_pem(files.key, [&](FILE *out) {
			return PEM_write_PrivateKey(out, entry.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
		});
		entries_[name] = std::move(entry);
		return files;
	}

	template <typename Write>
	static void write_pem(const std::string &file, Write write)
	{
		FILE *out = std::fopen(file.c_str(), "w");
		const bool written = out && write(out) == 1;
		if (out)
			std::fclose(out);
		if (!written)
			throw std::runtime_error("cannot write " + file);
	}

	std::string dir_;
	std::map<std::string, Entry> entries_;
};

// A blocking TLS client over a TcpClient, on the TLS library directly.
class TlsClient {
public:
	TlsClient(uint16_t port, const std::string &ca, const TestPki::Files *identity) : tcp_(port)
	{
		ctx_ = SSL_CTX_new(TLS_client_method());
		SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
		if (identity) {
			SSL_CTX_use_certificate_chain_file(ctx_, identity->certificate.c_str());
			SSL_CTX_use_PrivateKey_file(ctx_, identity->key.c_str(), SSL_FILETYPE_PEM);
		}
		SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
		ssl_ = SSL_new(ctx_);
		SSL_set_fd(ssl_, tcp_.fd());
		X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
		// A read that waits longer than this is taken as nothing to read.
		timeval wait{0, 200 * 1000};
		setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
	}

	~TlsClient()
	{
		SSL_free(ssl_);
		SSL_CTX_free(ctx_);
	}

	TlsClient(const TlsClient &) = delete;
	TlsClient &operator=(const TlsClient &) = delete;

	bool handshake() { return SSL_connect(ssl_) == 1; }
	bool send(const std::string &bytes)
	{
		return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
	}
	std::string peer_name() const { return tcp_.peer_name(); }

	// What the server sends within `limit` (stopping once `until` came);
	// `ended` tells whether it ended the session (an alert, a close).
	std::string read_for(std::chrono::milliseconds limit, const std::string &until = "", bool *ended = nullptr)
	{
		std::string got;
		const auto deadline = std::chrono::steady_clock::now() + limit;
		while (std::chrono::steady_clock::now() < deadline) {
			char buffer[4096];
			const int n = SSL_read(ssl_, buffer, sizeof(buffer));
			if (n > 0) {
				got.append(buffer, static_cast<size_t>(n));
				if (!until.empty() && got.find(until) != std::string::npos)
					break;
				continue;
			}
			const int error = SSL_get_error(ssl_, n);
			ERR_clear_error();
			if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && errno == EAGAIN))
				continue;
			if (ended)
				*ended = true;
			break;
		}
		return got;
	}

	bool ended_within(std::chrono::milliseconds limit)
	{
		bool ended = false;
		read_for(limit, "", &ended);
		return ended;
	}

private:
	TcpClient tcp_;
	SSL_CTX *ctx_ = nullptr;
	SSL *ssl_ = nullptr;
};

}  // namespace zelq_test

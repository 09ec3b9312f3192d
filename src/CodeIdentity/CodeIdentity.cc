/*
 * Makes and checks Ed25519 signatures with libsodium over a program's SHA-256 hash, and turns
 * keys, certificates and signatures into JSON text and back. An anchor key signs a certificate
 * that binds a team, sorted field OIDs and a leaf key. The leaf key then signs a detached
 * signature naming an identifier, the team, the hash and the certificate's own signature. The
 * bytes that get signed are always rebuilt from the fields and are never read from the file.
 * Decoders refuse missing or extra keys, upper-case hex, unsorted fields and invalid names, so a
 * decoded value has the one form the encoders write.
 */
#include "CodeIdentity/CodeIdentity.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace dravik::platform {

namespace {

using Json = nlohmann::json;

// The certificate and signature formats also open the signed bodies, so a signature made over one
// kind of body cannot pass as a signature over the other.
constexpr const char* kAnchorFormat = "dravik-anchor-public-key/1";
constexpr const char* kTrustedAnchorsFormat = "dravik-trusted-anchors/1";
constexpr const char* kSecretFormat = "dravik-secret-key/1";
constexpr const char* kCertificateFormat = "dravik-certificate/1";
constexpr const char* kSignatureFormat = "dravik-signature/1";

// sodium_init returns 1 when libsodium is already initialised, which is not below zero, so calling
// this again before each operation is harmless.
void startSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Allows only ASCII letters, digits, '.', '_' and '-', at most maxSize of them. For example,
// "dravik.agent" passes, while "a=b" and the empty string fail.
bool validName(std::string_view name, std::size_t maxSize) {
  if (name.empty() || name.size() > maxSize) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return toHex(bytes.data(), bytes.size());
}

// The exact bytes the anchor signs. Every value obeys a name rule without line breaks or
// '=', so the text cannot be read two ways.
std::string certificateBody(const Certificate& c) {
  std::string body = std::string(kCertificateFormat) + "\n";
  body += "team=" + c.team + "\n";
  // Fields are written in the order stored, which issueCertificate has sorted, so the same set of
  // fields always signs the same bytes.
  for (const auto& field : c.fields) body += "field=" + field + "\n";
  body += "leaf-key=" + hex(c.leafKey) + "\n";
  body += "anchor-key=" + hex(c.anchorKey) + "\n";
  return body;
}

// The exact bytes the leaf key signs; the certificate is bound by its own signature.
std::string signatureBody(const DetachedSignature& s) {
  std::string body = std::string(kSignatureFormat) + "\n";
  body += "identifier=" + s.identifier + "\n";
  body += "team=" + s.team + "\n";
  body += "cdhash=" + hex(s.cdhash) + "\n";
  // If a signature is paired with a different certificate for the same leaf key, this line changes
  // and the leaf signature no longer verifies.
  body += "certificate=" + hex(s.certificate.signature) + "\n";
  return body;
}

// Returns false when libsodium reports failure; every caller turns that into a thrown
// runtime_error.
bool sign(const SecretKey& key, const std::string& body, Ed25519Signature* out) {
  return crypto_sign_ed25519_detached(out->data(), nullptr,
                                      reinterpret_cast<const unsigned char*>(body.data()),
                                      body.size(), key.data()) == 0;
}

bool verify(const PublicKey& key, const std::string& body, const Ed25519Signature& signature) {
  return crypto_sign_ed25519_verify_detached(signature.data(),
                                             reinterpret_cast<const unsigned char*>(body.data()),
                                             body.size(), key.data()) == 0;
}

// Strict JSON object reading: an object with exactly `keys`, each a string.
std::optional<Json> parseObject(std::string_view text, std::initializer_list<const char*> keys,
                                const char* format) {
  // The size limit is checked before parsing, so oversized input is never parsed.
  if (text.size() > kMaxIdentityFileBytes) return std::nullopt;
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Parse failure gives a discarded value, which is not an object. An exact key count plus every
  // listed key being present means no extra keys can exist.
  if (!json.is_object() || json.size() != keys.size()) return std::nullopt;
  for (const char* key : keys) {
    auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    // "certificate" holds a nested object in signature files and is checked later by
    // certificateFromJson.
    if (std::string_view(key) != "fields" && std::string_view(key) != "certificate" &&
        !it->is_string())
      return std::nullopt;
  }
  // Every caller lists "format", so the loop above has already checked that it is a string, and
  // get cannot throw here.
  if (json["format"].get<std::string>() != format) return std::nullopt;
  return json;
}

template <std::size_t N>
bool readHex(const Json& json, const char* key, std::array<std::uint8_t, N>* out) {
  // The caller must have checked that the value is a string, or get_ref throws. Upper-case hex
  // such as "AB" is refused here whatever fromHex would accept.
  const auto& text = json.at(key).get_ref<const std::string&>();
  // Lower case only, so that every value has one spelling.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
    return false;
  return fromHex(text, out->data(), out->size());
}

Json certificateJson(const Certificate& c) {
  return Json{{"format", kCertificateFormat},
              {"team", c.team},
              {"fields", c.fields},
              {"leafKey", hex(c.leafKey)},
              {"anchorKey", hex(c.anchorKey)},
              {"signature", hex(c.signature)}};
}

// Six members, with five checked as strings and "fields" as an array, leaves no room for an
// unknown key.
std::optional<Certificate> certificateFromJson(const Json& json) {
  if (!json.is_object() || json.size() != 6) return std::nullopt;
  for (const char* key : {"format", "team", "leafKey", "anchorKey", "signature"}) {
    if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
  }
  if (json["format"].get<std::string>() != kCertificateFormat) return std::nullopt;
  if (!json.contains("fields") || !json["fields"].is_array()) return std::nullopt;
  Certificate c;
  c.team = json["team"].get<std::string>();
  if (!validTeam(c.team)) return std::nullopt;
  const auto& fields = json["fields"];
  if (fields.size() > kMaxCertificateFields) return std::nullopt;
  for (const auto& field : fields) {
    if (!field.is_string() || !validFieldOid(field.get<std::string>())) return std::nullopt;
    c.fields.push_back(field.get<std::string>());
  }
  // Sorted without repeats: the one canonical form, as issued.
  for (std::size_t i = 1; i < c.fields.size(); ++i) {
    // A strict less-than refuses both disorder and repeats. For example, ["1.2","1.2"] fails
    // because "1.2" < "1.2" is false. The comparison is the string order that std::sort used when
    // the certificate was issued.
    if (!(c.fields[i - 1] < c.fields[i])) return std::nullopt;
  }
  if (!readHex(json, "leafKey", &c.leafKey) || !readHex(json, "anchorKey", &c.anchorKey) ||
      !readHex(json, "signature", &c.signature))
    return std::nullopt;
  return c;
}

}  // namespace

// Teams are limited to 64 characters and identifiers to 255, both under the same character rule.
bool validTeam(std::string_view team) { return validName(team, 64); }
bool validIdentifier(std::string_view identifier) { return validName(identifier, 255); }

KeyPair generateKeyPair() {
  startSodium();
  KeyPair keys;
  crypto_sign_ed25519_keypair(keys.publicKey.data(), keys.secretKey.data());
  return keys;
}

// Throws invalid_argument for a bad team or field. Duplicates are removed before the count is
// checked, so {"1.2","1.2"} counts as one field.
Certificate issueCertificate(const KeyPair& anchor, const std::string& team,
                             std::vector<std::string> fields, const PublicKey& leafKey) {
  startSodium();
  if (!validTeam(team)) throw std::invalid_argument("invalid team \"" + team + "\"");
  for (const auto& field : fields) {
    if (!validFieldOid(field)) throw std::invalid_argument("invalid field OID \"" + field + "\"");
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  if (fields.size() > kMaxCertificateFields) throw std::invalid_argument("too many fields");
  Certificate c;
  c.team = team;
  c.fields = std::move(fields);
  c.leafKey = leafKey;
  c.anchorKey = anchor.publicKey;
  if (!sign(anchor.secretKey, certificateBody(c), &c.signature))
    throw std::runtime_error("signing the certificate failed");
  return c;
}

// Checks the signature only against the anchorKey carried inside the certificate. Whether that
// anchor is trusted is left to the caller.
bool certificateVerifies(const Certificate& certificate) {
  startSodium();
  return verify(certificate.anchorKey, certificateBody(certificate), certificate.signature);
}

// Throws unless the signing key is the certificate's leaf key. The team is copied from the
// certificate rather than passed in.
DetachedSignature signCdhash(const KeyPair& leaf, const Certificate& certificate,
                             const std::string& identifier, const Cdhash& cdhash) {
  startSodium();
  if (!validIdentifier(identifier))
    throw std::invalid_argument("invalid identifier \"" + identifier + "\"");
  if (leaf.publicKey != certificate.leafKey)
    throw std::invalid_argument("the key is not the certificate's leaf key");
  DetachedSignature s;
  s.identifier = identifier;
  s.team = certificate.team;
  s.cdhash = cdhash;
  s.certificate = certificate;
  if (!sign(leaf.secretKey, signatureBody(s), &s.signature))
    throw std::runtime_error("signing the program failed");
  return s;
}

// The checks short-circuit in order: matching team, then the anchor's signature on the
// certificate, then the leaf signature on the body.
bool signatureVerifies(const DetachedSignature& signature) {
  return signature.team == signature.certificate.team &&
         certificateVerifies(signature.certificate) &&
         verify(signature.certificate.leafKey, signatureBody(signature), signature.signature);
}

// Reads with pread starting at offset 0, so the descriptor's file position is neither used nor
// moved. A read interrupted by EINTR is retried, and reading stops at end of file.
bool hashProgram(int fd, Cdhash* cdhash) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 64 * 1024> buffer;
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    offset += n;
    // The limit is tested after each chunk is hashed, so reading stops at most one 64 KiB chunk
    // past kMaxProgramBytes and fails with errno set to EFBIG.
    if (static_cast<std::uint64_t>(offset) > kMaxProgramBytes) {
      errno = EFBIG;
      return false;
    }
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  // The Cdhash receives the first cdhash->size() bytes of the SHA-256 digest.
  std::copy_n(digest.begin(), cdhash->size(), cdhash->begin());
  return true;
}

std::string encodeAnchorPublicKey(const PublicKey& key) {
  return Json{{"format", kAnchorFormat}, {"publicKey", hex(key)}}.dump(2) + "\n";
}

std::string encodeTrustedAnchors(const std::vector<PublicKey>& keys) {
  // A single key is written in the single-anchor format, which decodeTrustedAnchors reads first.
  if (keys.size() == 1) return encodeAnchorPublicKey(keys.front());
  Json list = Json::array();
  for (const PublicKey& key : keys) list.push_back(hex(key));
  return Json{{"format", kTrustedAnchorsFormat}, {"publicKeys", list}}.dump(2) + "\n";
}

std::optional<std::vector<PublicKey>> decodeTrustedAnchors(std::string_view text) {
  if (auto single = decodeAnchorPublicKey(text)) return std::vector<PublicKey>{*single};
  if (text.size() > kMaxIdentityFileBytes) return std::nullopt;
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.size() != 2 || !json.contains("format") ||
      !json["format"].is_string() || json["format"].get<std::string>() != kTrustedAnchorsFormat ||
      !json.contains("publicKeys") || !json["publicKeys"].is_array()) {
    return std::nullopt;
  }
  const Json& list = json["publicKeys"];
  if (list.empty() || list.size() > kMaxTrustedAnchors) return std::nullopt;
  std::vector<PublicKey> keys;
  for (const Json& item : list) {
    if (!item.is_string()) return std::nullopt;
    // The item is wrapped in a one-key object so that readHex's lower-case and length rules apply
    // to each list entry.
    Json holder{{"key", item}};
    PublicKey key;
    if (!readHex(holder, "key", &key)) return std::nullopt;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
  }
  return keys;
}

std::optional<PublicKey> decodeAnchorPublicKey(std::string_view text) {
  auto json = parseObject(text, {"format", "publicKey"}, kAnchorFormat);
  PublicKey key;
  if (!json || !readHex(*json, "publicKey", &key)) return std::nullopt;
  return key;
}

std::string encodeSecretKey(const KeyPair& keys) {
  return Json{{"format", kSecretFormat},
              {"publicKey", hex(keys.publicKey)},
              {"secretKey", hex(keys.secretKey)}}
             .dump(2) +
         "\n";
}

std::optional<KeyPair> decodeSecretKey(std::string_view text) {
  auto json = parseObject(text, {"format", "publicKey", "secretKey"}, kSecretFormat);
  KeyPair keys;
  if (!json || !readHex(*json, "publicKey", &keys.publicKey) ||
      !readHex(*json, "secretKey", &keys.secretKey))
    return std::nullopt;
  // An Ed25519 secret key carries its public half; a pair that disagrees is damaged.
  if (!std::equal(keys.publicKey.begin(), keys.publicKey.end(), keys.secretKey.begin() + 32))
    return std::nullopt;
  return keys;
}

std::string encodeCertificate(const Certificate& certificate) {
  return certificateJson(certificate).dump(2) + "\n";
}

// An unparsable text yields a discarded value, which certificateFromJson refuses because it is not
// an object.
std::optional<Certificate> decodeCertificate(std::string_view text) {
  if (text.size() > kMaxIdentityFileBytes) return std::nullopt;
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return certificateFromJson(json);
}

std::string encodeSignature(const DetachedSignature& s) {
  return Json{{"format", kSignatureFormat},
              {"identifier", s.identifier},
              {"team", s.team},
              {"cdhash", hex(s.cdhash)},
              {"certificate", certificateJson(s.certificate)},
              {"signature", hex(s.signature)}}
             .dump(2) +
         "\n";
}

std::optional<DetachedSignature> decodeSignature(std::string_view text) {
  auto json =
      parseObject(text, {"format", "identifier", "team", "cdhash", "certificate", "signature"},
                  kSignatureFormat);
  if (!json) return std::nullopt;
  DetachedSignature s;
  s.identifier = (*json)["identifier"].get<std::string>();
  s.team = (*json)["team"].get<std::string>();
  if (!validIdentifier(s.identifier) || !validTeam(s.team)) return std::nullopt;
  if (!readHex(*json, "cdhash", &s.cdhash) || !readHex(*json, "signature", &s.signature))
    return std::nullopt;
  // Decoding checks only shape and names; the signatures themselves are checked only by
  // signatureVerifies.
  auto certificate = certificateFromJson((*json)["certificate"]);
  if (!certificate) return std::nullopt;
  s.certificate = std::move(*certificate);
  return s;
}

}  // namespace dravik::platform

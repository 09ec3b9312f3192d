/*
 * Builds and parses whole transport frames. Writer reserves the four-byte length prefix, appends
 * big-endian fields and fills the prefix in finish once the body size is known. Reader consumes a
 * body from the front and stays failed after any short read, so decoders can read every field and
 * check ok() and atEnd() once at the end. Status replies skip Writer and fill a fixed-size array.
 * The two path helpers place a service's socket and, beside it, its program hash record.
 */
#include "LocalService/Frame.h"

#include <stdexcept>

#include "Platform/MachineRoot.h"

namespace dravik::platform {
namespace {

// A reply's kind is its operation with the high bit set: status replies carry 0x81, endSession
// replies 0x84.
constexpr std::uint8_t kReplyBit = 0x80;
// kind byte + call id

bool isOperation(std::uint8_t value) {
  // Relies on the operations being numbered contiguously from status to prepareForRemoval; kinds 0
  // and 6 fall outside and are refused.
  return value >= static_cast<std::uint8_t>(Operation::status) &&
         value <= static_cast<std::uint8_t>(Operation::prepareForRemoval);
}

// The low `bytes` bytes of `value`, most significant first, from `out` on.
void putBigEndian(std::uint64_t value, std::size_t bytes, std::uint8_t* out) {
  // For example value 0x0102 with bytes 4 writes 00 00 01 02.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = std::uint8_t(value >> (8 * (bytes - 1 - i)));
}

class Writer {
 public:
  Writer() {
    bytes_.reserve(32);  // every frame but a command reply's message fits
    // Placeholder for the length prefix, which finish overwrites.
    bytes_.resize(kFrameHeader);
  }
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u32(std::uint32_t v) { append(v, 4); }
  void u64(std::uint64_t v) { append(v, 8); }
  void bytes(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  // Single use: the buffer is moved out, and the size check counts the body only, so a frame may
  // be up to kMaxFrameBody + 4 bytes long.
  std::vector<std::uint8_t> finish() {
    std::size_t body = bytes_.size() - kFrameHeader;
    if (body > kMaxFrameBody) throw std::invalid_argument("frame too large");
    putBigEndian(body, kFrameHeader, bytes_.data());
    return std::move(bytes_);
  }

 private:
  void append(std::uint64_t v, std::size_t bytes) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + bytes);
    putBigEndian(v, bytes, bytes_.data() + at);
  }

  std::vector<std::uint8_t> bytes_;
};

// Reads a body front to back; any read past the end marks it failed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == body_.size(); }
  // On failure this yields 0; callers must consult ok() before trusting any value.
  std::uint8_t u8() { return take(1) ? body_[pos_ - 1] : 0; }
  std::uint32_t u32() { return std::uint32_t(big(4)); }
  std::uint64_t u64() { return big(8); }
  // A flag is exactly 0 or 1.
  bool flag() {
    std::uint8_t v = u8();
    // Any byte other than 0 or 1 fails the whole body; a failed read returns 0, so false.
    if (v > 1) ok_ = false;
    return v == 1;
  }
  std::string text(std::size_t length) {
    if (!take(length)) return {};
    return std::string(reinterpret_cast<const char*>(body_.data() + pos_ - length), length);
  }

 private:
  bool take(std::size_t n) {
    // Comparing against the bytes left instead of pos_ + n means a huge length such as 0xffffffff
    // cannot wrap around; pos_ never passes the body's size.
    if (!ok_ || body_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::uint64_t big(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = pos_ - n; i < pos_; ++i) v = (v << 8) | body_[i];
    return v;
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The body of a whole frame whose prefix matches its size exactly.
std::optional<std::span<const std::uint8_t>> frameBody(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameHeader) return std::nullopt;
  auto length = frameBodyLength(frame.first<kFrameHeader>());
  // The announced length must equal the bytes present: a header saying 10 before a 9-byte body, or
  // 8 before it, is refused.
  if (!length || *length != frame.size() - kFrameHeader) return std::nullopt;
  return frame.subspan(kFrameHeader);
}

}  // namespace

std::optional<std::size_t> frameBodyLength(std::span<const std::uint8_t, kFrameHeader> header) {
  std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                       (std::size_t(header[2]) << 8) | std::size_t(header[3]);
  // Zero is refused because every body holds at least a kind byte.
  if (length == 0 || length > kMaxFrameBody) return std::nullopt;
  return length;
}

std::vector<std::uint8_t> encodeRequest(const Request& request) {
  Writer w;
  w.u8(static_cast<std::uint8_t>(request.operation));
  w.u64(request.callId);
  // Only beginSession carries minutes, as a u64 in two's complement: -1 goes out as eight 0xff
  // bytes and decodes back through the int64 cast. Other operations drop their minutes.
  if (request.operation == Operation::beginSession) w.u64(std::uint64_t(request.minutes));
  return w.finish();
}

std::array<std::uint8_t, kStatusReplyFrameBytes> encodeStatusReply(std::uint64_t callId,
                                                                   const StatusReplyBody& body) {
  // 23 bytes: a 4-byte prefix holding 19, then kind, call id, version and two flag bytes.
  std::array<std::uint8_t, kStatusReplyFrameBytes> frame{};
  std::size_t at = 0;
  auto put = [&](std::uint64_t value, std::size_t bytes) {
    putBigEndian(value, bytes, frame.data() + at);
    at += bytes;
  };
  put(kStatusReplyFrameBytes - kFrameHeader, kFrameHeader);
  put(kReplyBit | static_cast<std::uint8_t>(Operation::status), 1);
  put(callId, 8);
  put(std::uint64_t(body.version), 8);
  put(body.active ? 1 : 0, 1);
  put(body.recoveryPending ? 1 : 0, 1);
  return frame;
}

std::vector<std::uint8_t> encodeReply(const Reply& reply) {
  if (reply.operation == Operation::status) {
    const auto* body = std::get_if<StatusReplyBody>(&reply.body);
    // The body alternative must match the operation; a mismatch in either direction throws.
    if (body == nullptr) throw std::invalid_argument("status reply needs a status body");
    const auto frame = encodeStatusReply(reply.callId, *body);
    return {frame.begin(), frame.end()};
  }
  Writer w;
  w.u8(kReplyBit | static_cast<std::uint8_t>(reply.operation));
  w.u64(reply.callId);
  const auto* body = std::get_if<CommandReplyBody>(&reply.body);
  if (body == nullptr) throw std::invalid_argument("command reply needs a command body");
  w.u8(body->ok ? 1 : 0);
  w.u8(body->message ? 1 : 0);
  if (body->message) {
    if (!isValidUtf8(*body->message)) throw std::invalid_argument("message is not UTF-8");
    // Checked before the u32 cast so the length cannot be truncated. finish still refuses a body
    // over the cap, and the command body adds 15 bytes (kind, call id, two flags, length), so the
    // longest message is kMaxFrameBody - 15.
    if (body->message->size() > kMaxFrameBody) throw std::invalid_argument("frame too large");
    w.u32(std::uint32_t(body->message->size()));
    w.bytes(*body->message);
  }
  return w.finish();
}

std::optional<Request> decodeRequest(std::span<const std::uint8_t> frame) {
  auto body = frameBody(frame);
  if (!body) return std::nullopt;
  Reader r(*body);
  std::uint8_t kind = r.u8();
  // A request's kind is a bare operation, so a reply kind such as 0x81 is refused here.
  if (!isOperation(kind)) return std::nullopt;
  Request request;
  request.operation = Operation(kind);
  request.callId = r.u64();
  // Minutes are read for beginSession only, so a status request carrying eight more bytes fails
  // the atEnd check.
  if (request.operation == Operation::beginSession) request.minutes = std::int64_t(r.u64());
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return request;
}

std::optional<Reply> decodeReply(std::span<const std::uint8_t> frame) {
  auto body = frameBody(frame);
  if (!body) return std::nullopt;
  Reader r(*body);
  std::uint8_t kind = r.u8();
  // The high bit must be set and the rest must be an operation; a bare 0x80 leaves 0 and is
  // refused.
  if ((kind & kReplyBit) == 0 || !isOperation(kind & ~kReplyBit)) return std::nullopt;
  Reply reply;
  reply.operation = Operation(kind & ~kReplyBit);
  reply.callId = r.u64();
  if (reply.operation == Operation::status) {
    StatusReplyBody status;
    status.version = std::int64_t(r.u64());
    status.active = r.flag();
    status.recoveryPending = r.flag();
    reply.body = status;
  } else {
    CommandReplyBody command;
    command.ok = r.flag();
    if (r.flag()) {
      std::uint32_t length = r.u32();
      // A length larger than the whole body can never be satisfied; it is refused before any text
      // is read.
      if (length > body->size()) return std::nullopt;
      command.message = r.text(length);
      // Checked only after a successful read; a short read leaves an empty message and the ok()
      // check below refuses it.
      if (r.ok() && !isValidUtf8(*command.message)) return std::nullopt;
    }
    reply.body = std::move(command);
  }
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return reply;
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // At least extra bytes must follow the lead: for "a\xe4\xb8" at i = 1, 3 - 1 = 2 is not above
    // 2, so it is refused.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Six payload bits per continuation: F0 9F 98 80 builds 0x1F, then 0x7D8, then 0x1F600.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // E0 80 80 builds 0, under 0x800, and ED A0 80 builds 0xD800, so both are refused here.
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string serviceSocketPath(const std::string& serviceName) {
  if (hostBackend() == HostBackend::kLinux)
    return linuxPath(std::string(kLinuxSocketDirectory) + "/" + serviceName + ".sock");
  return machinePath("/var/run/" + serviceName + ".sock");
}

std::string serviceProgramHashRecordPath(const std::string& serviceName) {
  std::string path = serviceSocketPath(serviceName);
  // Replaces the trailing five characters, the ".sock" appended above, with ".program".
  path.replace(path.size() - std::string_view(".sock").size(), std::string::npos, ".program");
  return path;
}

}  // namespace dravik::platform

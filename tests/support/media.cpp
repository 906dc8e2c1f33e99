/*
 * Makes multipart uploads piece by piece, sends them over a blocking loopback socket and reads the
 * answers back. The framing from file_part gives the length that goes into upload_request; on the
 * wire come the request, head, content and tail in that order. send_content makes the content as
 * it goes and returns the hash of the bytes it really sent, to compare with what was stored. Bytes
 * past one answer wait in after_, which answer() uses first and read_some() does not look at.
 */
#include <support/media.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include <util/digest.hpp>

namespace qd::test {

namespace {

std::string to_hex(const unsigned char* md, unsigned int len) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

} // namespace

std::string sha256(std::string_view data) {
    return util::sha256_hex(data);
}

hasher::hasher() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
hasher::~hasher() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void hasher::add(std::string_view d) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), d.data(), d.size());
}
// Finishes the digest, so it is called once, after the last add: OpenSSL takes no more data into a
// finished context.
std::string hasher::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return to_hex(md, len);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    // Each draw fills eight bytes and the last copy is cut to what is left: n = 20 takes three
    // draws, for 8, 8 and 4 bytes.
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

raw_client::raw_client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    // After 30 s of silence recv fails, which fill and read_some report like a closed connection,
    // so a test does not hang.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

raw_client::~raw_client() {
    ::close(fd_);
}

void raw_client::send(std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, so the loop goes on with the rest. With
        // MSG_NOSIGNAL a closed peer gives an error here, not a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool raw_client::fill(std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0)
        return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
}

http_result raw_client::answer() {
    // Two answers that arrived in one recv are both read this way. A connection that ends before
    // the blank line gives status 0.
    std::string buf = std::exchange(after_, {});
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(buf))
            return {};
    http_result r;
    // The code follows the nine characters of "HTTP/1.1 "; atoi stops at the space after it.
    r.status = std::atoi(buf.c_str() + 9);
    std::size_t line = buf.find("\r\n") + 2;
    while (line < head_end) {
        // For the last header this finds head_end itself, so the next line start lies past it and
        // the loop ends.
        std::size_t e = buf.find("\r\n", line);
        std::string h = buf.substr(line, e - line);
        auto colon = h.find(':');
        r.headers.emplace(h.substr(0, colon), h.substr(colon + 2));
        line = e + 2;
    }
    // Without a Content-Length the body is empty and what follows the headers goes to after_. A
    // connection that ends early leaves a short body.
    std::size_t length = std::stoull(r.header("Content-Length").value_or("0"));
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length)
        if (!fill(body))
            break;
    r.body = body.substr(0, length);
    if (body.size() > length)
        after_ = body.substr(length);
    return r;
}

std::string raw_client::read_some(std::size_t n) {
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

upload_body file_part(const std::string& filename, std::uint64_t content,
                      const std::string& preamble) {
    upload_body b;
    b.head = preamble + "--" + UPLOAD_BOUNDARY +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
             "\"\r\nContent-Type: video/mp4\r\n\r\n";
    b.content = content;
    b.tail = "\r\n--" + UPLOAD_BOUNDARY + "--\r\n";
    return b;
}

std::string upload_request(std::uint64_t length) {
    return "POST /api/custom-videos/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "multipart/form-data; boundary=" +
           UPLOAD_BOUNDARY + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string send_content(raw_client& c, std::uint64_t size, unsigned seed,
                         std::uint64_t stop_after) {
    std::mt19937 gen(seed);
    hasher h;
    // One MiB is made once and repeated, so a large upload needs little memory: content byte p is
    // block byte p % 1048576.
    std::string block = random_bytes(1 << 20, seed);
    // The delimiter's first bytes inside the content: the parser must take them as data.
    std::memcpy(block.data() + 1000, "\r\n--", 4);
    const std::string near = "\r\n--" + UPLOAD_BOUNDARY.substr(0, 10);
    std::memcpy(block.data() + 5000, near.data(), near.size());
    std::uint64_t sent = 0;
    while (sent < size && sent < stop_after) {
        // Pieces of 1 to 300000 bytes, the same for the same seed. The block's end cuts them too:
        // at offset 1000000 at most 48576 bytes go.
        std::uint64_t n =
            std::min<std::uint64_t>({1 + gen() % 300000, size - sent, stop_after - sent});
        const std::uint64_t off = sent % block.size();
        n = std::min<std::uint64_t>(n, block.size() - off);
        std::string_view piece(block.data() + off, n);
        c.send(piece);
        h.add(piece);
        sent += n;
    }
    return h.hex();
}

std::vector<std::string> part_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unreadable directory ends the loop through ec and throws nothing.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(".part"))
            out.push_back(it->path().filename().string());
    return out;
}

} // namespace qd::test

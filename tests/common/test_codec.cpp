#include "test_codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vt {

void put_be32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = uint8_t(value >> (24 - 8 * i));
}

void put_be64(unsigned char *at, uint64_t value)
{
    put_be32(at, uint32_t(value >> 32));
    put_be32(at + 4, uint32_t(value));
}

uint32_t get_be32(const unsigned char *at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

uint64_t get_be64(const unsigned char *at)
{
    return uint64_t(get_be32(at)) << 32 | get_be32(at + 4);
}

static unsigned char *bytes(std::string &s)
{
    return reinterpret_cast<unsigned char *>(s.data());
}

std::string message(uint8_t opcode, uint32_t status, const std::string &json)
{
    std::string m(HEADER_LENGTH, '\0');
    m[0] = char(opcode);
    put_be32(bytes(m) + 1, status);
    if (!json.empty()) {
        put_be32(bytes(m) + 5, uint32_t(json.size() + 1));
        m += json;
        m.push_back('\0');
    }
    return m;
}

bool parse_header(const unsigned char *data, size_t length, Header *out)
{
    if (length < HEADER_LENGTH)
        return false;
    out->opcode = data[0];
    out->status = get_be32(data + 1);
    out->body_length = get_be32(data + 5);
    return true;
}

std::string body_text(const unsigned char *data, size_t length)
{
    Header h;
    if (!parse_header(data, length, &h) || h.body_length == 0 || h.body_length > length - HEADER_LENGTH)
        return "";
    return std::string(reinterpret_cast<const char *>(data) + HEADER_LENGTH, h.body_length - 1);
}

std::string read_message(const ReadHeader &h, const std::string &data)
{
    std::string m(HEADER_LENGTH, '\0');
    m[0] = char(h.opcode);
    put_be32(bytes(m) + 1, h.target);
    put_be32(bytes(m) + 5, h.status);
    put_be64(bytes(m) + 9, h.offset);
    put_be64(bytes(m) + 17, h.count);
    put_be64(bytes(m) + 25, h.limit);
    put_be32(bytes(m) + 33, h.flags);
    return m + data;
}

bool parse_read(const unsigned char *data, size_t length, ReadHeader *out)
{
    if (length < HEADER_LENGTH)
        return false;
    out->opcode = data[0];
    out->target = get_be32(data + 1);
    out->status = get_be32(data + 5);
    out->offset = get_be64(data + 9);
    out->count = get_be64(data + 17);
    out->limit = get_be64(data + 25);
    out->flags = get_be32(data + 33);
    return true;
}

std::string subject_verifier_master(const std::string &digest, const std::string &channel_key)
{
    std::string salt = std::string("varnel-verifier-master") + '\0' + channel_key;
    unsigned char master[32];
    if (channel_key.size() != 24 ||
        PKCS5_PBKDF2_HMAC(digest.data(), int(digest.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                          int(salt.size()), 210000, EVP_sha512(), sizeof master, master) != 1)
        return "";
    return std::string(reinterpret_cast<char *>(master), sizeof master);
}

std::string subject_verifier_of(const std::string &master, const std::string &uuid)
{
    std::string input = "varnel-verifier:" + uuid;
    unsigned char verifier[32];
    unsigned int written = 0;
    if (master.size() != 32 ||
        !HMAC(EVP_sha256(), master.data(), int(master.size()), reinterpret_cast<const unsigned char *>(input.data()),
              input.size(), verifier, &written))
        return "";
    return std::string(reinterpret_cast<char *>(verifier), written);
}

std::string subject_verifier_bytes(const std::string &digest, const std::string &channel_key, const std::string &uuid)
{
    return subject_verifier_of(subject_verifier_master(digest, channel_key), uuid);
}

}  // namespace vt

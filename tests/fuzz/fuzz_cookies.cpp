// Feeds Cookie_Parse arbitrary header values and renders the jar with
// Cookie_Regurgitate into a buffer of an arbitrary size, checking the line,
// and checks the jar against a model of its rules: which cookies it keeps,
// in which order, within its bounds.
//
// Scopes 0 and 1 are those of http and https: a Secure cookie is kept under
// the second only.
//
// Input: one byte for the render size (value - 1, so -1 to 254), one byte
// choosing the server texts, then "Set-Cookie: " values separated by '\n'.
// A value that begins with byte 0x7f is stretched: the rest of it (after
// its second byte n) is repeated to n * 64 bytes more than its own length,
// so cookies near and past the size bounds fit in a small input.
#include "cookies.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *HOSTS[] = {"h", "h:80", "H"};

void CheckLine(const char *buf, int size)
{
    size_t len = std::strlen(buf);
    if (len >= static_cast<size_t>(size))
        abort();
    if (len == 0)
        return;
    std::string_view line(buf, len);
    if (line.substr(0, 8) != "Cookie: " || line.substr(len - 2) != "\r\n")
        abort();
}

// The model: the jar's entries, newest first.
struct Entry {
    std::string host;
    int scope;
    std::string name, value;
};

// A text as the C string the code copies it into: cut at its first NUL.
std::string CString(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

bool Refused(const std::string &name, const std::string &value)
{
    if (name.size() + value.size() > COOKIE_MAX_BYTES)
        return true;
    for (unsigned char c : name + value)
        if (c < 32 || c == 127)
            return true;
    return false;
}

size_t Bytes(const Entry &e)
{
    return e.host.size() + e.name.size() + e.value.size();
}

void ModelFeed(std::vector<Entry> &jar, const std::string &host, int scope,
               const std::string &name, const std::string &value)
{
    if (!value.empty() && Refused(name, value))
        return;
    for (size_t i = 0; i < jar.size(); i++)
        if (jar[i].host == host && jar[i].scope == scope && jar[i].name == name) {
            jar.erase(jar.begin() + static_cast<long>(i));
            break;
        }
    if (value.empty())
        return;
    jar.insert(jar.begin(), Entry{host, scope, name, value});
    // The host's oldest beyond its bound, then the jar's oldest beyond its own.
    int hostcount = 0;
    for (const Entry &e : jar)
        hostcount += e.host == host;
    for (size_t i = jar.size(); hostcount > COOKIE_MAX_PER_HOST && i-- > 0;)
        if (jar[i].host == host) {
            jar.erase(jar.begin() + static_cast<long>(i));
            hostcount--;
        }
    size_t bytes = 0;
    for (const Entry &e : jar)
        bytes += Bytes(e);
    while (jar.size() > static_cast<size_t>(COOKIE_MAX_COUNT) || bytes > COOKIE_MAX_JAR_BYTES) {
        bytes -= Bytes(jar.back());
        jar.pop_back();
    }
}

// Whether an attribute behind the first ";" is named Secure (blanks around
// the name, letter case and any "=" value aside).
bool ModelSecure(std::string_view attributes)
{
    while (true) {
        size_t semi = attributes.find(';');
        std::string_view a = attributes.substr(0, semi);
        a = a.substr(0, a.find('='));
        size_t first = a.find_first_not_of(" \t"), last = a.find_last_not_of(" \t");
        std::string name(first == std::string_view::npos ? "" : a.substr(first, last - first + 1));
        for (char &c : name)
            c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        if (name == "secure")
            return true;
        if (semi == std::string_view::npos)
            return false;
        attributes.remove_prefix(semi + 1);
    }
}

void ModelParse(std::vector<Entry> &jar, const std::string &host, int scope, std::string_view t)
{
    while (!t.empty() && t[0] == ' ')
        t.remove_prefix(1);
    size_t semi = t.find(';');
    // A Secure cookie is kept only when it came over https.
    if (semi != std::string_view::npos && scope != COOKIE_SCOPE_HTTPS &&
        ModelSecure(t.substr(semi + 1)))
        return;
    t = t.substr(0, semi);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos)
        return;
    ModelFeed(jar, host, scope, CString(t.substr(0, eq)), CString(t.substr(eq + 1)));
}

std::string Stretch(std::string_view line)
{
    if (line.size() < 2 || static_cast<unsigned char>(line[0]) != 0x7f)
        return std::string(line);
    std::string_view rest = line.substr(2);
    size_t want = rest.size() + static_cast<size_t>(static_cast<unsigned char>(line[1])) * 64;
    std::string out;
    while (!rest.empty() && out.size() < want)
        out += rest.substr(0, want - out.size());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int rendersize = int(data[0]) - 1;
    uint8_t hosts = data[1];
    const char *text = reinterpret_cast<const char *>(data + 2);
    const char *end = text + (size - 2);

    std::vector<Entry> model;
    int n = 0;
    while (text <= end) {
        const char *nl = static_cast<const char *>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
        const char *lineend = nl ? nl : end;
        std::string line = Stretch(std::string_view(text, static_cast<size_t>(lineend - text)));
        size_t len = line.size();
        // An exact copy, so reading outside the range is caught, and writing
        // into it is seen.
        char *copy = static_cast<char *>(std::malloc(len ? len : 1));
        std::memcpy(copy, line.data(), len);
        const char *host = HOSTS[((hosts >> (2 * (n % 4))) & 3) % 3];
        int scope = n % 2 ? COOKIE_SCOPE_HTTPS : COOKIE_SCOPE_HTTP;
        Cookie_Parse(host, scope, copy, copy + len);
        ModelParse(model, host, scope, line);
        if (std::memcmp(copy, line.data(), len))
            abort();
        std::free(copy);
        n++;
        if (!nl)
            break;
        text = nl + 1;
    }

    for (const char *host : HOSTS) {
        for (int scope = 0; scope < 2; scope++) {
            char *buf = static_cast<char *>(std::malloc(rendersize > 0 ? size_t(rendersize) : 1));
            if (rendersize > 0) {
                Cookie_Regurgitate(host, scope, buf, rendersize);
                CheckLine(buf, rendersize);
            } else {
                buf[0] = 'x';
                Cookie_Regurgitate(host, scope, buf, rendersize);
                if (buf[0] != 'x')
                    abort(); // a size below 1 writes nothing
            }
            std::free(buf);
        }
    }
    // The jar holds what the model holds, in the same order; so it keeps at
    // most one entry per key, no empty value, and stays within its bounds.
    size_t i = 0;
    for (Cookie *c = cookies; c; c = c->next, i++) {
        if (i >= model.size())
            abort();
        const Entry &e = model[i];
        if (c->host != e.host || c->scope != e.scope || c->name != e.name || c->value != e.value)
            abort();
    }
    if (i != model.size())
        abort();
    Cookie_Monster();
    return 0;
}

// Resolves arbitrary references against arbitrary bases and compares
// URL_Resolve with an independent model of RFC 3986 section 5: the split by
// the regular expression of appendix B (with the scheme's own grammar), and
// dot segments removed with a stack of segments instead of the section's
// buffer loop. Also checks that every split agrees with the expression's and
// recomposes to its text, that a target resolved again still agrees, and that
// a buffer too small gives -1 and an empty text.
//
// Input: one byte (where the base ends, modulo the size), one byte (the
// output buffer's size), then the base's and the reference's bytes.
#include "urlref.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

struct ModelParts {
    bool hasscheme = false, hasauthority = false, hasquery = false;
    std::string scheme, authority, path, query;
};

ModelParts ModelSplit(const std::string &text)
{
    static const std::regex re(
        R"(^(([A-Za-z][A-Za-z0-9+.\-]*):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#([\s\S]*))?$)");
    std::smatch m;
    ModelParts p;
    if (!std::regex_match(text, m, re))
        abort(); // every text matches the expression
    p.hasscheme = m[1].matched;
    p.scheme = m[2].str();
    p.hasauthority = m[3].matched;
    p.authority = m[4].str();
    p.path = m[5].str();
    p.hasquery = m[6].matched;
    p.query = m[7].str();
    return p;
}

// Dot segments removed with a stack: "." is dropped, ".." pops, anything
// else is pushed; a path ending in "." or ".." keeps a final "/". A relative
// path loses its leading "../" and "./" and is then treated as absolute,
// except that the leading "/" goes again while its first segment survives
// (which is what the section's loop does with such a path).
std::string ModelRemoveDots(std::string path)
{
    bool absolute = !path.empty() && path[0] == '/';
    if (!absolute) {
        for (;;) {
            if (path.rfind("../", 0) == 0)
                path.erase(0, 3);
            else if (path.rfind("./", 0) == 0)
                path.erase(0, 2);
            else
                break;
        }
        if (path == "." || path == ".." || path.empty())
            return "";
        path = "/" + path;
    }
    std::vector<std::pair<std::string, int>> stack; // segment and its index in the input
    std::vector<std::string> segments;
    size_t at = 1;
    for (;;) {
        size_t slash = path.find('/', at);
        segments.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    bool trailing = false;
    for (size_t i = 0; i < segments.size(); i++) {
        const std::string &s = segments[i];
        bool last = i + 1 == segments.size();
        if (s == "." || s == "..") {
            if (s == ".." && !stack.empty())
                stack.pop_back();
            trailing = last;
        } else {
            stack.emplace_back(s, static_cast<int>(i));
        }
    }
    std::string out;
    for (const auto &[s, index] : stack)
        out += "/" + s;
    if (trailing || out.empty())
        out += "/";
    if (!absolute && !stack.empty() && stack[0].second == 0)
        out.erase(0, 1); // the first segment survived: no leading "/"
    return out;
}

std::string ModelResolve(const std::string &base, const std::string &ref)
{
    ModelParts b = ModelSplit(base), r = ModelSplit(ref), t;
    if (r.hasscheme) {
        t = r;
        t.path = ModelRemoveDots(r.path);
    } else {
        if (r.hasauthority) {
            t = r;
            t.path = ModelRemoveDots(r.path);
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                t.hasquery = r.hasquery || b.hasquery;
                t.query = r.hasquery ? r.query : b.query;
            } else {
                if (r.path[0] == '/') {
                    t.path = ModelRemoveDots(r.path);
                } else {
                    std::string merged;
                    if (b.hasauthority && b.path.empty())
                        merged = "/" + r.path;
                    else if (size_t slash = b.path.rfind('/'); slash != std::string::npos)
                        merged = b.path.substr(0, slash + 1) + r.path;
                    else
                        merged = r.path;
                    t.path = ModelRemoveDots(merged);
                }
                t.hasquery = r.hasquery;
                t.query = r.query;
            }
            t.hasauthority = b.hasauthority;
            t.authority = b.authority;
        }
        t.hasscheme = b.hasscheme;
        t.scheme = b.scheme;
    }
    return (t.hasscheme ? t.scheme + ":" : "") + (t.hasauthority ? "//" + t.authority : "") +
           t.path + (t.hasquery ? "?" + t.query : "");
}

std::string Recompose(const UrlParts &u)
{
    return (u.hasscheme ? std::string(u.scheme) + ":" : "") +
           (u.hasauthority ? "//" + std::string(u.authority) : "") + std::string(u.path) +
           (u.hasquery ? "?" + std::string(u.query) : "") +
           (u.hasfragment ? "#" + std::string(u.fragment) : "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 600)
        return 0;
    size_t split = data[0] % (size - 1);
    size_t outsize = data[1];
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    if (split > rest.size())
        split = rest.size();
    std::string base = rest.substr(0, split), ref = rest.substr(split);

    for (const std::string *text : {&base, &ref}) {
        UrlParts u = URL_Split(*text);
        ModelParts m = ModelSplit(*text);
        if (Recompose(u) != *text || u.hasscheme != m.hasscheme || u.scheme != m.scheme ||
            u.hasauthority != m.hasauthority || u.authority != m.authority || u.path != m.path ||
            u.hasquery != m.hasquery || u.query != m.query)
            abort();
    }

    std::string want = ModelResolve(base, ref);
    std::vector<char> out(4096);
    int n = URL_Resolve(base, ref, out.data(), out.size());
    if (n < 0 || std::string(out.data(), static_cast<size_t>(n)) != want || out[n] != 0)
        abort();

    // A target shaped like the output, resolved again, still agrees.
    std::vector<char> again(4096);
    int k = URL_Resolve(ref, want, again.data(), again.size());
    if (k < 0 || ModelResolve(ref, want) != std::string(again.data(), static_cast<size_t>(k)))
        abort();

    // A buffer of outsize bytes: the target when it fits, else -1 and "".
    std::vector<char> small(outsize + 1, 'x');
    int m = URL_Resolve(base, ref, small.data(), outsize);
    if (want.size() < outsize) {
        if (m != n || want != std::string(small.data(), static_cast<size_t>(m)) || small[m] != 0)
            abort();
    } else if (m != -1 || (outsize && small[0] != 0) || small[outsize] != 'x') {
        abort();
    }
    return 0;
}

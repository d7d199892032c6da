// Property-list codecs over libplist 2.2.
//
// libplist 2.2 parses and frees recursively, without a depth limit, and
// expands every reference of a binary list into a copy. So before libplist
// sees a binary list, a walker of our own checks its structure, nesting and
// expanded size; and every parse runs on a thread of its own whose stack is
// sized for the deepest nesting the input could hold, so that no input can
// overflow a stack. Values deeper than kMaxDepth are refused both ways.
#include "foundation/Plist.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "foundation/UniqueFd.h"
#include "src/CLocale.h"

namespace foundation::plist {

namespace {

constexpr std::size_t kMaxDepth = 512;
// A binary list whose references expand to more values than this is refused
// (a few hundred bytes can otherwise describe billions of values).
constexpr std::size_t kMaxExpandedValues = std::size_t(1) << 20;
// Stack for one nesting level of libplist's recursive parser and freer, with
// a wide margin over what it uses (about 100 bytes on x86-64).
constexpr std::size_t kStackPerLevel = 256;
// Room for our own conversion of up to kMaxDepth levels (frames grow several
// times over in sanitizer builds); the same as a default thread stack.
constexpr std::size_t kBaseStack = std::size_t(8) << 20;

// Seconds from 1970-01-01 to 2001-01-01, the property lists' epoch.
constexpr std::int64_t kEpochOffsetSeconds = 978307200;

struct PlistFree {
    void operator()(void* node) const {
        if (node) plist_free(node);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

std::string errnoText(int error) { return std::strerror(error); }

// ---- binary structure walker ---------------------------------------------

class BinaryWalker {
public:
    explicit BinaryWalker(std::span<const std::uint8_t> bytes) : mBytes(bytes) {}

    // Checks the whole reachable object graph; returns an empty string when
    // it is sound, else what is wrong.
    std::string check() {
        constexpr std::size_t kTrailer = 32;
        if (mBytes.size() < 8 + 1 + kTrailer) return "binary property list truncated (no room for a trailer)";
        const std::uint8_t* t = mBytes.data() + mBytes.size() - kTrailer;
        mOffsetSize = t[6];
        mRefSize = t[7];
        std::uint64_t objects = readBigEndian(t + 8, 8);
        std::uint64_t top = readBigEndian(t + 16, 8);
        std::uint64_t tableOffset = readBigEndian(t + 24, 8);
        if (!validIntSize(mOffsetSize) || !validIntSize(mRefSize))
            return "binary property list has a corrupt trailer (offset or reference size)";
        mTableEnd = mBytes.size() - kTrailer;
        if (objects == 0 || top >= objects) return "binary property list has a corrupt trailer (object count)";
        if (tableOffset < 8 || tableOffset > mTableEnd || objects > (mTableEnd - tableOffset) / mOffsetSize)
            return "binary property list truncated (offset table out of range)";
        mObjects = objects;
        mTable = tableOffset;

        struct Item {
            std::uint64_t object;
            std::size_t depth;
        };
        std::vector<Item> pending{{top, 1}};
        std::size_t expanded = 0;
        std::vector<std::uint64_t> children;
        while (!pending.empty()) {
            Item item = pending.back();
            pending.pop_back();
            if (item.depth > kMaxDepth) return "property list nested deeper than " + std::to_string(kMaxDepth) + " levels";
            if (++expanded > kMaxExpandedValues)
                return "binary property list expands to more than " + std::to_string(kMaxExpandedValues) + " values";
            children.clear();
            if (std::string why = object(item.object, children); !why.empty()) return why;
            mMaxDepth = std::max(mMaxDepth, item.depth);
            for (std::uint64_t child : children) pending.push_back({child, item.depth + 1});
        }
        return {};
    }

    std::size_t maxDepth() const { return mMaxDepth; }

private:
    // Offsets and references are 1 to 8 bytes wide (writers use 3 for files of 64 KiB to 16 MiB).
    static bool validIntSize(unsigned size) { return size >= 1 && size <= 8; }

    static std::uint64_t readBigEndian(const std::uint8_t* p, unsigned size) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | p[i];
        return value;
    }

    // Bytes [pos, pos + length) lie inside the object area.
    bool inside(std::uint64_t pos, std::uint64_t length) const {
        return pos <= mTable && length <= mTable - pos;
    }

    // Reads the element count of a marker at pos (low nibble, or an integer
    // object after it when the nibble is 15); advances pos past it.
    bool count(std::uint64_t& pos, unsigned nibble, std::uint64_t& result) const {
        if (nibble != 15) {
            result = nibble;
            return true;
        }
        if (!inside(pos, 1)) return false;
        std::uint8_t marker = mBytes[pos++];
        if ((marker >> 4) != 1 || (marker & 15) > 3) return false;
        unsigned size = 1u << (marker & 15);
        if (!inside(pos, size)) return false;
        result = readBigEndian(mBytes.data() + pos, size);
        pos += size;
        return true;
    }

    std::string object(std::uint64_t index, std::vector<std::uint64_t>& children) const {
        const std::string where = "object " + std::to_string(index);
        std::uint64_t pos = readBigEndian(mBytes.data() + mTable + index * mOffsetSize, mOffsetSize);
        if (pos < 8 || !inside(pos, 1)) return "binary property list: " + where + " lies outside the object area";
        std::uint8_t marker = mBytes[pos++];
        unsigned nibble = marker & 15;
        std::uint64_t length = 0;
        auto payload = [&](std::uint64_t bytes) -> std::string {
            if (!inside(pos, bytes)) return "binary property list truncated in " + where;
            return {};
        };
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x00 || marker == 0x08 || marker == 0x09 || marker == 0x0f) return {};
            break;
        case 0x1:
            if (nibble > 4) break;
            return payload(1u << nibble);
        case 0x2:
            if (nibble != 2 && nibble != 3) break;
            return payload(1u << nibble);
        case 0x3:
            if (marker != 0x33) break;
            return payload(8);
        case 0x4:
        case 0x5:
            if (!count(pos, nibble, length)) return "binary property list: corrupt length in " + where;
            return payload(length);
        case 0x6:
            if (!count(pos, nibble, length) || length > std::numeric_limits<std::uint64_t>::max() / 2)
                return "binary property list: corrupt length in " + where;
            return payload(length * 2);
        case 0x8:
            return payload(nibble + 1);
        case 0xa:
        case 0xc:
        case 0xd: {
            if (!count(pos, nibble, length)) return "binary property list: corrupt length in " + where;
            std::uint64_t refs = (marker >> 4) == 0xd ? length * 2 : length;
            if ((marker >> 4) == 0xd && length > std::numeric_limits<std::uint64_t>::max() / 2)
                return "binary property list: corrupt length in " + where;
            if (refs > (mTable - pos) / mRefSize) return "binary property list truncated in " + where;
            for (std::uint64_t i = 0; i < refs; ++i) {
                std::uint64_t child = readBigEndian(mBytes.data() + pos + i * mRefSize, mRefSize);
                if (child >= mObjects)
                    return "binary property list: " + where + " refers to object " + std::to_string(child) +
                           " of " + std::to_string(mObjects);
                // The first half of a dictionary's references are its keys.
                if ((marker >> 4) == 0xd && i < length) {
                    if (std::string why = key(child); !why.empty()) return why + " in " + where;
                }
                children.push_back(child);
            }
            return {};
        }
        default:
            break;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", marker);
        return "binary property list: unknown object type " + std::string(hex) + " in " + where;
    }

    // A dictionary key must be a string without NUL characters (libplist
    // asserts on keys whose length and C-string length differ).
    std::string key(std::uint64_t index) const {
        const std::string bad = "binary property list: key object " + std::to_string(index);
        std::uint64_t pos = readBigEndian(mBytes.data() + mTable + index * mOffsetSize, mOffsetSize);
        if (pos < 8 || !inside(pos, 1)) return bad + " lies outside the object area";
        std::uint8_t marker = mBytes[pos++];
        unsigned type = marker >> 4;
        std::uint64_t length = 0;
        if ((type != 0x5 && type != 0x6) || !count(pos, marker & 15, length)) return bad + " is not a string";
        std::uint64_t unit = type == 0x5 ? 1 : 2;
        if (length > std::numeric_limits<std::uint64_t>::max() / unit || !inside(pos, length * unit))
            return bad + " is truncated";
        for (std::uint64_t i = 0; i < length; ++i) {
            bool nul = unit == 1 ? mBytes[pos + i] == 0 : (mBytes[pos + 2 * i] == 0 && mBytes[pos + 2 * i + 1] == 0);
            if (nul) return bad + " holds a NUL character";
        }
        return {};
    }

    std::span<const std::uint8_t> mBytes;
    unsigned mOffsetSize = 0;
    unsigned mRefSize = 0;
    std::uint64_t mObjects = 0;
    std::uint64_t mTable = 0;
    std::uint64_t mTableEnd = 0;
    std::size_t mMaxDepth = 0;
};

// ---- libplist nodes -> Value ---------------------------------------------

Result<Value> toValue(plist_t node, std::size_t depth) {
    if (depth > kMaxDepth) return Error{"property list nested deeper than " + std::to_string(kMaxDepth) + " levels"};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t bits = 0;
        plist_get_uint_val(node, &bits);
        // libplist holds integers as 64 bits plus a width: 8 bytes for signed
        // values, 16 for unsigned ones above the signed range. 2.2 has no
        // getter for the width, but compares it: a value equal to a new
        // (8-byte) node of the same bits is a signed one.
        if (bits > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            PlistPtr narrow(plist_new_uint(bits));
            if (!plist_compare_node_value(node, narrow.get()))
                return Error{"integer " + std::to_string(bits) + " does not fit in 64 signed bits"};
        }
        return Value(static_cast<std::int64_t>(bits));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return Value(std::string(s ? s : "", s ? std::size_t(length) : 0));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        return Value(Data(bytes, bytes + (p ? length : 0)));
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // libplist splits a date into whole seconds towards zero and the
        // size of the rest (so the sign of a date in the last second before
        // 2001 is lost: libplist 2.2 reports it as after).
        std::int64_t rest = sec < 0 ? -std::int64_t(usec) : std::int64_t(usec);
        std::int64_t micros = (std::int64_t(sec) + kEpochOffsetSeconds) * 1000000 + rest;
        return Value(Date(std::chrono::microseconds(micros)));
    }
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return Value(Dictionary{{"CF$UID", Value(static_cast<std::int64_t>(uid))}});
    }
    case PLIST_ARRAY: {
        Array array;
        std::uint32_t n = plist_array_get_size(node);
        array.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Result<Value> element = toValue(plist_array_get_item(node, i), depth + 1);
            if (!element) return element.error();
            array.push_back(std::move(element).value());
        }
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, MallocFree> iterOwner(it);
        while (true) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &rawKey, &item);
            std::unique_ptr<char, MallocFree> key(rawKey);
            if (!item) break;
            Result<Value> element = toValue(item, depth + 1);
            if (!element) return element.error();
            dict.insert_or_assign(std::string(key ? key.get() : ""), std::move(element).value());
        }
        return Value(std::move(dict));
    }
    default:
        return Error{"property list holds a value of unknown type"};
    }
}

// ---- Value -> libplist nodes ---------------------------------------------

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int length = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > s.size()) return false;
        char32_t cp = b0 & (0x7f >> length);
        for (int k = 1; k < length; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string checkText(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) return "a string holds a NUL character";
    if (!validUtf8(s)) return "a string is not valid UTF-8";
    return {};
}

std::string at(const std::string& path) { return path.empty() ? " at the top level" : " at " + path; }

Result<PlistPtr> toNode(const Value& value, Format format, const std::string& path, std::size_t depth) {
    if (depth > kMaxDepth)
        return Error{"cannot encode a value nested deeper than " + std::to_string(kMaxDepth) + " levels" + at(path)};
    switch (value.type()) {
    case Value::Type::Null:
        return Error{"cannot encode a null value" + at(path) + " (property lists have no null)"};
    case Value::Type::Bool:
        return PlistPtr(plist_new_bool(*value.getBool() ? 1 : 0));
    case Value::Type::Integer:
        // Stored as 64 bits: libplist writes values with the high bit set as
        // negative numbers (8-byte integers in binary, "-1" in XML).
        return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.getInteger())));
    case Value::Type::Real:
        return PlistPtr(plist_new_real(*value.getReal()));
    case Value::Type::String: {
        if (std::string why = checkText(*value.getString()); !why.empty())
            return Error{"cannot encode: " + why + at(path)};
        return PlistPtr(plist_new_string(value.getString()->c_str()));
    }
    case Value::Type::Data: {
        const Data& data = *value.getData();
        return PlistPtr(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    case Value::Type::Date: {
        std::int64_t micros = value.getDate()->time_since_epoch().count();
        std::int64_t seconds = micros / 1000000;
        std::int64_t rest = micros % 1000000;
        if (rest < 0) {
            --seconds;
            rest += 1000000;
        }
        seconds -= kEpochOffsetSeconds;
        if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max())
            return Error{"cannot encode a date outside 1932-12-13 .. 2069-01-19" + at(path)};
        // XML dates carry whole seconds (and libplist would round a negative
        // fraction the wrong way); binary ones keep the microseconds.
        if (format == Format::Xml) rest = 0;
        return PlistPtr(plist_new_date(std::int32_t(seconds), std::int32_t(rest)));
    }
    case Value::Type::Array: {
        PlistPtr array(plist_new_array());
        const Array& elements = *value.getArray();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            Result<PlistPtr> child = toNode(elements[i], format, path + "[" + std::to_string(i) + "]", depth + 1);
            if (!child) return child.error();
            plist_array_append_item(array.get(), child.value().release());
        }
        return array;
    }
    case Value::Type::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, element] : *value.getDictionary()) {
            std::string childPath = path.empty() ? key : path + "." + key;
            if (std::string why = checkText(key); !why.empty())
                return Error{"cannot encode: a key is not valid (" + why + ")" + at(path)};
            Result<PlistPtr> child = toNode(element, format, childPath, depth + 1);
            if (!child) return child.error();
            plist_dict_set_item(dict.get(), key.c_str(), child.value().release());
        }
        return dict;
    }
    }
    return Error{"cannot encode a value of unknown type" + at(path)};
}

// ---- parsing on a thread with a stack sized for the input ----------------

struct ParseJob {
    std::span<const std::uint8_t> bytes;
    bool binary = false;
    Result<Value> result = Error{"property list parser did not run"};
};

void* runParse(void* opaque) {
    auto* job = static_cast<ParseJob*>(opaque);
    ScopedCLocale cLocale;  // libplist reads reals with the thread's locale
    plist_t raw = nullptr;
    const char* text = reinterpret_cast<const char*>(job->bytes.data());
    auto length = static_cast<std::uint32_t>(job->bytes.size());
    if (job->binary)
        plist_from_bin(text, length, &raw);
    else
        plist_from_xml(text, length, &raw);
    PlistPtr root(raw);
    if (!root) {
        job->result = Error{job->binary ? "malformed binary property list" : "malformed XML property list"};
        return nullptr;
    }
    job->result = toValue(root.get(), 1);
    return nullptr;
}

Result<Value> parseOnOwnStack(std::span<const std::uint8_t> bytes, bool binary, std::size_t levels) {
    ParseJob job;
    job.bytes = bytes;
    job.binary = binary;
    long page = sysconf(_SC_PAGESIZE);
    std::size_t pageSize = page > 0 ? std::size_t(page) : 4096;
    std::size_t stack = kBaseStack + levels * kStackPerLevel;
    stack = (stack + pageSize - 1) / pageSize * pageSize;

    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return Error{"cannot start the property-list parser: " + errnoText(e)};
    int e = pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    if (e == 0) e = pthread_create(&thread, &attr, runParse, &job);
    pthread_attr_destroy(&attr);
    if (e != 0)
        return Error{"cannot start the property-list parser (stack of " + std::to_string(stack) +
                     " bytes): " + errnoText(e)};
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// Where an XML list's first markup starts, after a byte-order mark and blanks.
std::size_t xmlStart(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    return i;
}

}  // namespace

Result<Value> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Error{"empty input is not a property list"};
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return Error{"property list of " + std::to_string(bytes.size()) + " bytes is too large"};

    static constexpr char kBinaryMagic[] = "bplist";
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), kBinaryMagic, 6) == 0) {
        if (bytes.size() < 8 || std::memcmp(bytes.data() + 6, "00", 2) != 0)
            return Error{"binary property list of an unsupported version"};
        BinaryWalker walker(bytes);
        if (std::string why = walker.check(); !why.empty()) return Error{why};
        return parseOnOwnStack(bytes, true, walker.maxDepth());
    }

    std::size_t start = xmlStart(bytes);
    if (start >= bytes.size() || bytes[start] != '<') return Error{"not a property list (neither XML nor binary)"};
    // libplist accepts a document cut off after its last value; a list that
    // opens a <plist> element must also close it.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find("<plist") != std::string_view::npos) {
        std::size_t end = text.find_last_not_of(" \t\r\n");
        constexpr std::string_view kClose = "</plist>";
        if (end == std::string_view::npos || end + 1 < kClose.size() ||
            text.substr(end + 1 - kClose.size(), kClose.size()) != kClose)
            return Error{"XML property list truncated (no closing </plist>)"};
    }
    // Every nesting level needs a '<' of its own; that bounds the recursion.
    std::size_t tags = 0;
    for (std::size_t i = start; i < bytes.size(); ++i) tags += bytes[i] == '<';
    // libplist does not skip a byte-order mark itself.
    return parseOnOwnStack(bytes.subspan(start), false, tags);
}

Result<Value> decode(std::string_view bytes) {
    return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Data> encode(const Value& value, Format format) {
    Result<PlistPtr> root = toNode(value, format, "", 1);
    if (!root) return root.error();
    ScopedCLocale cLocale;
    char* out = nullptr;
    std::uint32_t length = 0;
    if (format == Format::Xml)
        plist_to_xml(root.value().get(), &out, &length);
    else
        plist_to_bin(root.value().get(), &out, &length);
    if (!out) return Error{format == Format::Xml ? "XML property-list writer failed" : "binary property-list writer failed"};
    Data data(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
    if (format == Format::Xml)
        plist_to_xml_free(out);
    else
        plist_to_bin_free(out);
    return data;
}

Result<Value> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error{"cannot open " + path + ": " + errnoText(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error{"cannot read " + path + ": " + errnoText(errno)};
    if (!S_ISREG(st.st_mode)) return Error{"cannot read " + path + ": not a regular file"};
    Data bytes;
    bytes.reserve(std::size_t(st.st_size));
    std::uint8_t buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"cannot read " + path + ": " + errnoText(errno)};
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    Result<Value> value = decode(std::span<const std::uint8_t>(bytes));
    if (!value) return Error{path + ": " + value.message()};
    return value;
}

}  // namespace foundation::plist

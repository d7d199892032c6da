// lumivo-script: reads and sets the running agent's renderer, cameras and
// hardware parameters through its scripting service on the session bus.
//
//   lumivo-script list [OBJECT]
//   lumivo-script get OBJECT PROPERTY
//   lumivo-script set OBJECT PROPERTY VALUE
//
// OBJECT is "application", "renderer N", "device N" or "device N parameter
// M"; N and M count from 1 as scripts count. A device may also be named by
// its unique identifier and a parameter by its name. Values are in script
// units (pan 0 to 100, zoom 1 to 100, ...). Exit status: 0 done, 1 the
// agent refused or could not be reached, 2 a usage error.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// Turns one command line into D-Bus property calls on the agent's objects. run checks the command
// and its word count, opens the bus, and lets resolve walk the words of an object name to an
// object path, asking the agent for its lists on the way. Agent then reads or sets properties on
// that path, and variantText turns replies into printable text. Errors are thrown as Failure,
// which main prints and turns into the exit status.
constexpr char kDefaultBusName[] = "com.kestrom.LumivoAgent";
constexpr char kRootPath[] = "/com/kestrom/LumivoAgent";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// Flushes queued messages, closes the connection and drops the reference, so a BusPtr must be the
// owner of the connection it holds.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageCloser {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageCloser>;

// A failure to report: its text and the exit status.
struct Failure {
    std::string message;
    // 1 is for trouble with the agent or the bus. Code that finds the command line at fault passes
    // 2, which also makes main print the usage text.
    int status = 1;
};

void usage() {
    std::fputs("usage: lumivo-script [--name BUS_NAME] list [OBJECT]\n"
               "       lumivo-script [--name BUS_NAME] get OBJECT PROPERTY\n"
               "       lumivo-script [--name BUS_NAME] set OBJECT PROPERTY VALUE\n"
               "OBJECT: application | renderer N | device N | device N parameter M\n"
               "  (N and M count from 1; a device may be named by its unique identifier,\n"
               "  a parameter by its name)\n",
               stderr);
}

// One connection and the bus name that calls are sent to. Each request blocks until its reply
// comes, and a failed one throws Failure, so callers handle good replies alone. sd-bus reports
// errors as negative errno values, hence the strerror(-r) in the messages.
class Agent {
public:
    Agent(BusPtr bus, std::string name) : mBus(std::move(bus)), mName(std::move(name)) {}

    // Get: the reply, positioned at the variant.
    MessagePtr get(const std::string& path, const std::string& property) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(mBus.get(), mName.c_str(), path.c_str(), kProperties, "Get", &error, &reply,
                                         "ss", "", property.c_str());
        // Throws on failure, so the reply is wrapped and returned after success alone.
        check(r, error);
        return MessagePtr(reply);
    }

    // Like get, but the reply holds the whole dictionary of names and variants, positioned at the
    // array that listProperties enters.
    MessagePtr getAll(const std::string& path) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(mBus.get(), mName.c_str(), path.c_str(), kProperties, "GetAll", &error,
                                         &reply, "s", "");
        check(r, error);
        return MessagePtr(reply);
    }

    // Set with a value already in the property's type.
    void set(const std::string& path, const std::string& property, char type, const std::string& text) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(mBus.get(), &raw, mName.c_str(), path.c_str(), kProperties, "Set");
        if (r < 0) throw Failure{std::string("cannot make the call: ") + std::strerror(-r)};
        // Takes ownership at once, so that the throws below, including those from appendValue,
        // release the message.
        MessagePtr call(raw);
        r = sd_bus_message_append(raw, "ss", "", property.c_str());
        // A variant's signature is a string, so the type letter gets a terminating zero: 'd'
        // becomes "d".
        const char signature[2] = {type, 0};
        // Each step runs when the ones before it succeeded, so the first error survives in r until
        // the check after the container is closed.
        if (r >= 0) r = sd_bus_message_open_container(raw, 'v', signature);
        if (r >= 0) r = appendValue(raw, property, type, text);
        if (r >= 0) r = sd_bus_message_close_container(raw);
        if (r < 0) throw Failure{std::string("cannot make the call: ") + std::strerror(-r)};
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call(mBus.get(), raw, 0, &error, &reply);
        // Owned before check runs, because check may throw. A null reply is fine here, as
        // unique_ptr does not call its deleter on null.
        MessagePtr replyPtr(reply);
        check(r, error);
    }

    // An array of object paths.
    std::vector<std::string> paths(const std::string& path, const std::string& property) {
        MessagePtr reply = get(path, property);
        std::vector<std::string> out;
        if (sd_bus_message_enter_container(reply.get(), 'v', "ao") < 0 ||
            sd_bus_message_enter_container(reply.get(), 'a', "o") < 0)
            throw Failure{property + " of " + path + " is not a list of objects"};
        // p points into the reply, which is released on return, so emplace_back copies each path
        // into a string of its own.
        const char* p = nullptr;
        while (sd_bus_message_read(reply.get(), "o", &p) > 0) out.emplace_back(p);
        return out;
    }

    std::string text(const std::string& path, const std::string& property) {
        MessagePtr reply = get(path, property);
        return variantText(reply.get());
    }

    // The variant's type, read without taking it.
    static char variantType(sd_bus_message* m) {
        // Peeking leaves the read position where it was. 0 stands for a message that is not at a
        // variant.
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return 0;
        // A longer signature such as "ao" comes back as plain 'a'. That is no complete type, so
        // set fails to open its container and throws before a call is sent.
        return std::strlen(contents) == 1 ? contents[0] : 'a';
    }

    // The variant at the message's position as text.
    static std::string variantText(sd_bus_message* m) {
        char type = 0;
        const char* contents = nullptr;
        // Unreadable content shows as "?" instead of throwing, so that one odd property does not
        // end a whole listing.
        if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return "?";
        if (sd_bus_message_enter_container(m, 'v', contents) < 0) return "?";
        std::string out;
        const std::string signature = contents;
        if (signature == "d") {
            double d = 0;
            sd_bus_message_read_basic(m, 'd', &d);
            char buffer[64];
            // The agent's values are 32-bit floats: shown as the float they are.
            const float f = float(d);
            // to_chars writes the shortest digits that read back as the same value. A float 0.1
            // arrives as the double 0.10000000149011612; it equals its float form, so it prints as
            // 0.1. A double that no float can hold exactly is printed as a double.
            auto [end, ec] = double(f) == d ? std::to_chars(buffer, buffer + sizeof buffer, f)
                                            : std::to_chars(buffer, buffer + sizeof buffer, d);
            out = ec == std::errc() ? std::string(buffer, end) : "?";
        } else if (signature == "x") {
            std::int64_t x = 0;
            sd_bus_message_read_basic(m, 'x', &x);
            out = std::to_string(x);
        } else if (signature == "b") {
            // sd-bus stores a boolean through a pointer to int; a C++ bool here would be too small
            // for the write.
            int b = 0;
            sd_bus_message_read_basic(m, 'b', &b);
            out = b ? "true" : "false";
        } else if (signature == "s") {
            const char* s = nullptr;
            sd_bus_message_read_basic(m, 's', &s);
            out = s ? s : "";
        } else if (signature == "ao") {
            // A list of paths is shown by its length, as "1 object" or "3 objects"; paths gives
            // the paths themselves.
            int n = 0;
            sd_bus_message_enter_container(m, 'a', "o");
            const char* p = nullptr;
            while (sd_bus_message_read(m, "o", &p) > 0) ++n;
            sd_bus_message_exit_container(m);
            out = std::to_string(n) + (n == 1 ? " object" : " objects");
        } else {
            // The content must be consumed even when it is not printed, because sd-bus refuses to
            // exit a container with unread data. An array of strings shows as "(as)".
            sd_bus_message_skip(m, contents);
            out = "(" + signature + ")";
        }
        // Leaves the position just past the variant, which listProperties relies on to close the
        // entry around it.
        sd_bus_message_exit_container(m);
        return out;
    }

private:
    // Ends a call either way: it frees the error and returns, or throws. The text comes from the
    // first that applies: a hint that the agent is not running, the message in the reply, or the
    // errno text.
    void check(int r, sd_bus_error& error) {
        if (r >= 0) {
            sd_bus_error_free(&error);
            return;
        }
        std::string message;
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            message = "the agent is not running (nothing owns " + mName + " on the session bus)";
        else if (error.message)
            message = error.message;
        else
            message = std::strerror(-r);
        // sd_bus_error has no destructor, so it is freed by hand before the throw. By now its text
        // has been copied into message.
        sd_bus_error_free(&error);
        throw Failure{message};
    }

    // Converts the text by the property's type and appends it inside the open variant. Text that
    // does not fit throws with status 2, before anything is sent.
    static int appendValue(sd_bus_message* m, const std::string& property, char type, const std::string& text) {
        switch (type) {
        case 'd': {
            double d = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            // The whole text must be the number: "50%" stops at the percent sign and is refused,
            // as is a value out of range. from_chars ignores the locale, so the decimal sign is a
            // point, and it takes no leading plus.
            if (ec != std::errc() || end != text.data() + text.size() || text.empty())
                throw Failure{property + " takes a number, not \"" + text + "\"", 2};
            return sd_bus_message_append_basic(m, 'd', &d);
        }
        case 'x': {
            std::int64_t x = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
            if (ec != std::errc() || end != text.data() + text.size() || text.empty())
                throw Failure{property + " takes an integer, not \"" + text + "\"", 2};
            return sd_bus_message_append_basic(m, 'x', &x);
        }
        case 'b': {
            int b = 0;
            // The words are matched exactly, so "True" is refused.
            if (text == "true" || text == "yes" || text == "on" || text == "1")
                b = 1;
            else if (!(text == "false" || text == "no" || text == "off" || text == "0"))
                throw Failure{property + " takes true or false, not \"" + text + "\"", 2};
            return sd_bus_message_append_basic(m, 'b', &b);
        }
        case 's': return sd_bus_message_append_basic(m, 's', text.c_str());
        }
        // Reached for single-letter types without a case above, such as 'i'.
        throw Failure{property + " cannot be set"};
    }

    BusPtr mBus;
    std::string mName;
};

// Gives a value for a whole decimal number of 1 or more. "0", "-1", "2b", an empty text and a
// number too large for size_t give nullopt, which element takes to mean a name.
std::optional<std::size_t> countFromOne(std::string_view text) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
    return n;
}

// One element of a list, by its number from 1 or by the value of a
// property that names it.
std::string element(Agent& agent, const std::vector<std::string>& list, const std::string& what,
                    const std::string& which, const char* nameProperty) {
    // Text that reads as a number is taken as a position and is not compared with names. With
    // three devices, "3" gives list[2] and "4" is an error that tells how many there are.
    if (const std::optional<std::size_t> n = countFromOne(which)) {
        if (*n > list.size())
            throw Failure{"there is no " + what + " " + which + " (there " + (list.size() == 1 ? "is " : "are ") +
                          std::to_string(list.size()) + ")"};
        return list[*n - 1];
    }
    // Asks the agent once for each entry until one matches, so when two share a name the earlier
    // one wins.
    for (const std::string& path : list)
        if (agent.text(path, nameProperty) == which) return path;
    throw Failure{"there is no " + what + " \"" + which + "\""};
}

// The object named by args from index i on; i ends past it.
std::string resolve(Agent& agent, const std::vector<std::string>& args, std::size_t& i) {
    // Hands out the next word and steps i past it, or throws a usage error naming what is missing.
    // The reference points into args, which must not change while it is used.
    const auto next = [&](const char* what) -> const std::string& {
        if (i >= args.size()) throw Failure{std::string("missing ") + what, 2};
        return args[i++];
    };
    const std::string& kind = next("object");
    if (kind == "application") return kRootPath;
    if (kind == "renderer") {
        const std::string& n = next("renderer number");
        // Renderers are chosen by number alone. Checking first means a bad number fails before the
        // list is fetched, and element does not go on to compare names.
        if (!countFromOne(n)) throw Failure{"a renderer is given by its number from 1, not \"" + n + "\"", 2};
        return element(agent, agent.paths(kRootPath, "renderers"), "renderer", n, "");
    }
    if (kind == "device") {
        const std::string device =
            element(agent, agent.paths(kRootPath, "videoDevices"), "device", next("device"), "uniqueID");
        // The word after a device decides whether the name goes on. For "get device 1 name", i is
        // 3 here and "name" is left for the caller as the property; for "get device 1 parameter 2
        // value", i ends at 5.
        if (i < args.size() && args[i] == "parameter") {
            ++i;
            return element(agent, agent.paths(device, "hardwareParameters"), "parameter", next("parameter"), "name");
        }
        return device;
    }
    throw Failure{"unknown object \"" + kind + "\" (application, renderer, device)", 2};
}

void listProperties(Agent& agent, const std::string& path) {
    MessagePtr reply = agent.getAll(path);
    sd_bus_message* m = reply.get();
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) throw Failure{"the agent's answer cannot be read"};
    // Each entry is a name followed by a variant. Reading the name moves the position to the
    // variant, variantText takes all of that, and the entry can then be closed. The loop ends when
    // no entry is left or one cannot be entered.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        const std::string value = Agent::variantText(m);
        std::printf("%s = %s\n", name ? name : "?", value.c_str());
        sd_bus_message_exit_container(m);
    }
}

// Every object, one a line: how to name it, and what it is.
void listTree(Agent& agent) {
    std::printf("application\n");
    const std::vector<std::string> renderers = agent.paths(kRootPath, "renderers");
    // Numbers are printed from 1, matching what element accepts, so a printed line's leading words
    // can be given back as OBJECT.
    for (std::size_t r = 0; r < renderers.size(); ++r) std::printf("renderer %zu\n", r + 1);
    const std::vector<std::string> devices = agent.paths(kRootPath, "videoDevices");
    for (std::size_t d = 0; d < devices.size(); ++d) {
        // Tabs part the fields, so a name with spaces in it remains one field.
        std::printf("device %zu\t%s\t%s\n", d + 1, agent.text(devices[d], "uniqueID").c_str(),
                    agent.text(devices[d], "name").c_str());
        const std::vector<std::string> rows = agent.paths(devices[d], "hardwareParameters");
        for (std::size_t p = 0; p < rows.size(); ++p)
            std::printf("device %zu parameter %zu\t%s\n", d + 1, p + 1, agent.text(rows[p], "name").c_str());
    }
}

int run(const std::vector<std::string>& all) {
    // A copy, so that the --name pair can be removed and the command is at index 0 either way.
    std::vector<std::string> args = all;
    std::string name = kDefaultBusName;
    // Recognised in first place and with a value after it. A lone "--name" stays in args and is
    // refused as an unknown command.
    if (args.size() >= 2 && args[0] == "--name") {
        name = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) throw Failure{"missing command (list, get, set)", 2};
    const std::string command = args[0];
    if (command != "list" && command != "get" && command != "set")
        throw Failure{"unknown command \"" + command + "\" (list, get, set)", 2};
    // Before the bus: a malformed line fails the same with or without an agent.
    if (command == "get" && args.size() < 3) throw Failure{"get takes an object and a property", 2};
    // A lower bound for the shortest object, "application". Other objects take two or four words,
    // so the exact count is checked after resolve has found where the object ends.
    if (command == "set" && args.size() < 4) throw Failure{"set takes an object, a property and a value", 2};

    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_user(&raw); r < 0)
        throw Failure{std::string("cannot reach the session bus: ") + std::strerror(-r)};
    Agent agent(BusPtr(raw), name);

    // Index 0 is the command; resolve moves i past the object's words.
    std::size_t i = 1;
    if (command == "list") {
        if (args.size() == 1) {
            listTree(agent);
            return 0;
        }
        const std::string path = resolve(agent, args, i);
        if (i != args.size()) throw Failure{"unexpected \"" + args[i] + "\"", 2};
        listProperties(agent, path);
        return 0;
    }
    const std::string path = resolve(agent, args, i);
    const std::size_t wanted = command == "get" ? 1 : 2;
    // i is at most args.size() after resolve, so the subtraction cannot wrap below zero.
    if (args.size() - i != wanted)
        throw Failure{command == "get" ? "get takes one property after the object"
                                       : "set takes one property and one value after the object",
                      2};
    const std::string& property = args[i];
    // set needs this read too: the reply tells the property's type, and a property the agent
    // refuses to read fails here before a value is converted.
    MessagePtr current = agent.get(path, property);
    if (command == "get") {
        std::printf("%s\n", Agent::variantText(current.get()).c_str());
        return 0;
    }
    // The value is sent in the property's own type.
    agent.set(path, property, Agent::variantType(current.get()), args[i + 1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised as the sole argument; in "list -h" the second word is taken for an object
    // and refused.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        usage();
        return 0;
    }
    try {
        return run(args);
    } catch (const Failure& f) {
        std::fprintf(stderr, "lumivo-script: %s\n", f.message.c_str());
        // By now the stack has unwound out of run, so the bus is closed and its messages are
        // released.
        if (f.status == 2) usage();
        return f.status;
    }
}

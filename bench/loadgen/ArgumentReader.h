#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A benchmark tool's command line: "--name value" pairs read in order, and
// what every tool reads and says alike (the hub's loopback address, --help,
// the result line).
class ArgumentReader {
public:
    // `options`: the help lines of the tool's own options.
    ArgumentReader(int argc, char **argv, const char *tool, const char *options)
        : argc_(argc), argv_(argv), tool_(tool), options_(options)
    {
    }

    // The tool's help, after `why` on stderr for a usage error (code 2), or
    // on stdout for --help (code 0); then exits with `code`.
    [[noreturn]] void usage(const std::string &why, int code = 2) const
    {
        const std::string reason = code ? tool_ + ": " + why + "\n" : std::string();
        std::fprintf(code ? stderr : stdout,
                     "%susage: %s --port P [options]\n"
                     "  --host ADDR         hub address, 127.0.0.0/8 only (127.0.0.1)\n"
                     "  --hub ADDR:PORT     the same as --host ADDR --port PORT\n"
                     "%s"
                     "Prints one line 'result key=value ...' on stdout and a summary on stderr.\n",
                     reason.c_str(), tool_.c_str(), options_);
        std::exit(code);
    }

    // Moves to the next name; false past the last.
    bool next()
    {
        if (++at_ >= argc_)
            return false;
        name_ = argv_[at_];
        return true;
    }
    const std::string &name() const { return name_; }
    // The name's value; a name without one is a usage error.
    const char *value()
    {
        if (at_ + 1 >= argc_)
            usage("missing value", 2);
        return argv_[++at_];
    }

    // Takes --host, --port and --hub ADDR:PORT (the two at once); false
    // for any other name.
    bool readsHub(std::string &host, int &port)
    {
        if (name_ == "--host") {
            host = value();
        } else if (name_ == "--port") {
            port = std::atoi(value());
        } else if (name_ == "--hub") {
            const std::string hub = value();
            const size_t colon = hub.rfind(':');
            if (colon == std::string::npos)
                usage("--hub wants ADDR:PORT");
            host = hub.substr(0, colon);
            port = std::atoi(hub.c_str() + colon + 1);
        } else {
            return false;
        }
        return true;
    }
    // A name no option of the tool took: --help, or a usage error.
    [[noreturn]] void reject() const
    {
        if (name_ == "--help" || name_ == "-h")
            usage("", 0);
        usage("unknown option " + name_, 2);
    }
    // The hub must be given, and on loopback: the tools load whatever they
    // reach, and must not be pointed at another machine.
    void requireLoopbackHub(const std::string &host, int port) const
    {
        if (port <= 0 || port > 65535)
            usage("--port is required", 2);
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
            usage("--host must be an IPv4 loopback address (127.0.0.0/8)", 2);
    }

private:
    int argc_;
    char **argv_;
    std::string tool_;
    const char *options_;
    int at_ = 0;
    std::string name_;
};

// Where a rule run's time goes, rule by rule: the selection and the edits of each rule of a control file
// on a target, in the order and with the operations of the phases, timed apart.
//
//   dorvexer_rule_speed TARGET CONTROL [--as-written] [--save FILE]
//
// The first line is the load and, for selectNodes, the index built on the first selection. With
// --as-written every expression goes to libxml2 as written (a walk per "//"). Prints one line per rule:
// the phase, the number of nodes selected, the milliseconds of the selection and of the edits, and the
// page faults of both (each a fresh page the kernel clears first). With --save the edited document is
// saved to FILE and released, both timed, as the output stage does.

#include "xml/XmlDocument.h"

#ifdef DORVEXER_MIMALLOC
#include <mimalloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// Pages the kernel handed over so far: each first touch of a fresh page costs its zeroing.
long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Totals {
    double select = 0;
    double edit = 0;
    long faults = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET CONTROL [--as-written]\n", argv[0]);
        return 2;
    }
#ifdef DORVEXER_MIMALLOC
    mi_option_set(mi_option_large_os_pages, 1);  // as the program sets it up (app/ProgramStart.h)
#endif
    bool asWritten = false;
    const char* saveTo = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--as-written") == 0)
            asWritten = true;
        else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc)
            saveTo = argv[++i];
    }
    xml::initialise();
    xml::ThreadSetup quiet;
    try {
        const xml::Document control = xml::Document::load(argv[2], true);
        Clock::time_point start = Clock::now();
        std::optional<xml::Document> loaded(xml::Document::load(argv[1], false));
        xml::Document& target = *loaded;
        std::printf("load %.0f ms\n", millisecondsSince(start));
        xml::Namespaces names = target.rootNamespaces();
        const auto select = [&](const std::string& expression) {
            return asWritten ? target.selectNodesAsWritten(expression, &names) : target.selectNodes(expression, &names);
        };
        start = Clock::now();
        select("//dorvexer-bench-nothing");
        std::printf("first selection (builds the index) %.0f ms\n", millisecondsSince(start));

        Totals totals;
        for (const char* phase : {"Remove", "Insert", "Replace", "Count"}) {
            const xml::NodeList rules = control.selectNodesAsWritten(std::string("//") + phase);
            for (std::size_t i = 0; i < rules.size(); ++i) {
                const xml::Node rule = rules.item(i);
                const std::optional<std::string> xpath = rule.attribute("xpath");
                const std::optional<std::string> value = rule.attribute("value");
                if (!xpath || (std::strcmp(phase, "Replace") == 0 && !value))
                    continue;
                const long faultsBefore = minorFaults();
                start = Clock::now();
                const xml::NodeList found = select(*xpath);
                const double selected = millisecondsSince(start);
                start = Clock::now();
                const std::optional<std::string> attribute = rule.attribute("attribute");
                const std::optional<std::string> node = rule.attribute("node");
                const bool edits = std::strcmp(phase, "Count") != 0;
                for (std::size_t n = edits ? found.size() : 0; n-- > 0;) {
                    found.prefetchBefore(n);
                    xml::Node each = found.item(n);
                    if (std::strcmp(phase, "Remove") == 0) {
                        each.remove();
                    } else if (std::strcmp(phase, "Insert") == 0) {
                        if (attribute) {
                            if (!each.attribute(*attribute, &names))
                                each.setAttribute(*attribute, value.value_or(""), &names);
                        } else if (node) {
                            xml::Node added = each.appendElement(*node, &names);
                            if (value)
                                added.appendText(*value);
                        }
                    } else if (std::strcmp(phase, "Replace") == 0) {
                        each.setValue(*value);
                    }
                }
                const double edited = millisecondsSince(start);
                totals.select += selected;
                totals.edit += edited;
                const long faults = minorFaults() - faultsBefore;
                totals.faults += faults;
                std::printf("%-8s %9zu %8.1f %8.1f %7ld  %s\n", phase, found.size(), selected, edited, faults,
                            xpath->c_str());
            }
        }
        std::printf("all rules: selections %.0f ms, edits %.0f ms, page faults %ld\n", totals.select, totals.edit,
                    totals.faults);
        if (saveTo) {
            start = Clock::now();
            target.save(saveTo);
            std::printf("save %.0f ms", millisecondsSince(start));
            start = Clock::now();
            loaded.reset();
            std::printf(", release %.0f ms\n", millisecondsSince(start));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

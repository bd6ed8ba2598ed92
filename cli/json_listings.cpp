#include "cli/json_listings.h"

#include "cli/json_events.h"

namespace isp::cli {

void WriteVersionJson(const std::string& program, const std::string& version, std::ostream& out) {
  out << JsonObject({{"event", std::string("version")},
                     {"port", nullptr},
                     {"program", program},
                     {"version", version}})
      << '\n';
}

void WriteProgramsJson(const ProgramListing& listing, std::ostream& out) {
  for (const auto& p : listing.programs)
    out << JsonObject({{"event", std::string("program")},
                       {"port", nullptr},
                       {"number", static_cast<long long>(p.number)},
                       {"text", p.text},
                       {"integrity", std::string(IntegrityWord(p.integrity))}})
        << '\n';
  for (const auto& p : listing.packages)
    out << JsonObject({{"event", std::string("package")}, {"port", nullptr}, {"text", p}}) << '\n';
}

// An empty reason means that the port opened, so opens and reason cannot disagree: the reason is
// null exactly when opens is true.
void WritePortsJson(const std::vector<PortReport>& ports, std::ostream& out) {
  for (const auto& p : ports)
    out << JsonObject({{"event", std::string("port")},
                       {"port", p.name},
                       {"device", p.device},
                       {"opens", JsonBool{p.why.empty()}},
                       {"reason", p.why.empty() ? JsonValue(nullptr) : JsonValue(p.why)}})
        << '\n';
}

} // namespace isp::cli

// The Prometheus text format: names checked, values and texts escaped.
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace {

// Plain ranges keep the answer independent of the locale and refuse the bytes of a multibyte UTF-8
// character.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*; label names the same without ':'
// and without the reserved leading "__".
bool isMetricName(std::string_view name) {
    // The empty test must come first, since name[0] of an empty view is undefined.
    if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
    for (const char c : name) {
        if (!isNameChar(c) && c != ':') return false;
    }
    return true;
}
bool isLabelName(std::string_view name) {
    // A single leading underscore passes: "_x" is accepted, "__x" is not.
    if (name.empty() || !isNameStart(name[0]) || name.starts_with("__")) return false;
    for (const char c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

// A double quote stays as it is, unlike in appendLabelValue, because help text is not quoted. A
// raw line feed would end the # HELP line early.
void appendHelp(std::string& out, std::string_view help) {
    for (const char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

const char* typeName(Exposition::Type type) {
    switch (type) {
    case Exposition::Type::Counter: return "counter";
    case Exposition::Type::Gauge: return "gauge";
    case Exposition::Type::Histogram: return "histogram";
    }
    return "untyped";
}

}  // namespace

std::string Exposition::number(double value) {
    // std::to_chars would spell these "nan" and "inf", so they are caught before it.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The longest shortest form of a double has 24 characters (-2.2250738585072014e-308), so 32
    // suffice and the error code needs no test. No terminator is written; result.ptr marks the
    // end.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void Exposition::appendLabelValue(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

void Exposition::family(std::string_view name, std::string_view help, Type type) {
    if (!isMetricName(name)) throw std::logic_error("no metric name: " + std::string(name));
    // The name is recorded before any text is written, so a repeated family throws with text_ and
    // the current family unchanged.
    if (!families_.emplace(name).second) throw std::logic_error("metric family repeated: " + std::string(name));
    family_ = std::string(name);
    type_ = type;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    appendHelp(text_, help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += typeName(type);
    text_ += '\n';
}

void Exposition::checkSample(std::string_view name, Type type) const {
    // Only histogram or not is compared, so sample() can pass Counter for a gauge family too. An
    // empty family_ means that family() has not been called yet.
    if (family_.empty() || name != family_ || (type == Type::Histogram) != (type_ == Type::Histogram)) {
        throw std::logic_error("sample " + std::string(name) + " outside its family (in " + family_ + ")");
    }
}

// Expects a name the caller has already checked. An empty extraName means no extra label;
// otherwise it goes last, as in x_bucket{a="b",le="0.5"} 3.
void Exposition::line(std::string_view name, const Label* begin, const Label* end, std::string_view extraName,
                      std::string_view extraValue, std::string_view value) {
    text_ += name;
    if (begin != end || !extraName.empty()) {
        text_ += '{';
        bool first = true;
        const auto label = [&](std::string_view labelName, std::string_view labelValue) {
            if (!isLabelName(labelName)) throw std::logic_error("no label name: " + std::string(labelName));
            if (!first) text_ += ',';
            first = false;
            text_ += labelName;
            text_ += "=\"";
            appendLabelValue(text_, labelValue);
            text_ += '"';
        };
        for (const Label* l = begin; l != end; ++l) label(l->first, l->second);
        if (!extraName.empty()) label(extraName, extraValue);
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}

// Whole numbers are written with every digit; a detour through double would round some above 2^53.
void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
    checkSample(name, Type::Counter);
    line(name, labels.begin(), labels.end(), {}, {}, std::to_string(value));
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
    checkSample(name, Type::Counter);
    line(name, labels.begin(), labels.end(), {}, {}, std::to_string(value));
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
    checkSample(name, Type::Counter);
    line(name, labels.begin(), labels.end(), {}, {}, number(value));
}

// An empty vector gives two equal pointers, so line() leaves out the braces.
void Exposition::sample(std::string_view name, const std::vector<Label>& labels, std::uint64_t value) {
    checkSample(name, Type::Counter);
    line(name, labels.data(), labels.data() + labels.size(), {}, {}, std::to_string(value));
}

void Exposition::sample(std::string_view name, const std::vector<Label>& labels, double value) {
    checkSample(name, Type::Counter);
    line(name, labels.data(), labels.data() + labels.size(), {}, {}, number(value));
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot) {
    // The check takes the bare family name; the suffixed names would fail it, so they go straight
    // to line().
    checkSample(name, Type::Histogram);
    const std::string bucket = std::string(name) + "_bucket";
    // The counts are already cumulative. Bounds {1, 5} and observations 0.5, 3 and 9 give le="1"
    // 1, le="5" 2, le="+Inf" 3, a sum of 12.5 and a count of 3.
    for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
        line(bucket, labels.begin(), labels.end(), "le", number(snapshot.bounds[i]),
             std::to_string(snapshot.cumulative[i]));
    }
    line(bucket, labels.begin(), labels.end(), "le", "+Inf", std::to_string(snapshot.count()));
    line(std::string(name) + "_sum", labels.begin(), labels.end(), {}, {}, number(snapshot.sum));
    line(std::string(name) + "_count", labels.begin(), labels.end(), {}, {}, std::to_string(snapshot.count()));
}

std::string MetricsRegistry::render() const {
    // A fresh Exposition for each call lets the same families be written again at the next one,
    // while two collectors sharing a name within one call still throw.
    Exposition exposition;
    for (const Collector& collect : collectors_) collect(exposition);
    return exposition.text();
}

#pragma once
// The Prometheus text format (version 0.0.4) of /metrics: metric families
// with their # HELP and # TYPE lines and their samples, label values and help
// texts escaped, histograms as cumulative buckets up to +Inf with _sum and
// _count. And the registry of the collectors that write Quellmere's families.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric.h"

class Exposition {
public:
    enum class Type { Counter, Gauge, Histogram };
    using Label = std::pair<std::string_view, std::string_view>;
    using Labels = std::initializer_list<Label>;

    // The content type of the text.
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Begins a family: its # HELP and # TYPE lines. Its samples follow, before
    // the next family. Throws std::logic_error for a name that is no metric
    // name or that was used before: each is a fault of the program.
    void family(std::string_view name, std::string_view help, Type type);

    // One sample of the current counter or gauge family, named as the family.
    // Throws std::logic_error for a sample outside its family or a label name
    // that is no label name.
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    void sample(std::string_view name, Labels labels, std::int64_t value);
    void sample(std::string_view name, Labels labels, double value);
    // The same with labels built at run time.
    void sample(std::string_view name, const std::vector<Label>& labels, std::uint64_t value);
    void sample(std::string_view name, const std::vector<Label>& labels, double value);

    // One histogram of the current histogram family: NAME_bucket for every
    // bound and +Inf, NAME_sum and NAME_count.
    void histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

    const std::string& text() const { return text_; }

    // `value` as the format writes numbers: the shortest text that reads back
    // as the same double; NaN, +Inf and -Inf by those names.
    static std::string number(double value);
    // Label values: backslash, double quote and line feed escaped.
    static void appendLabelValue(std::string& out, std::string_view value);

private:
    void line(std::string_view name, const Label* begin, const Label* end, std::string_view extraName,
              std::string_view extraValue, std::string_view value);
    void checkSample(std::string_view name, Type type) const;

    std::string text_;
    std::string family_;
    Type type_ = Type::Counter;
    std::set<std::string, std::less<>> families_;
};

// The collectors that write the families of /metrics, each a function that
// reads its values and writes them to the exposition. Collectors are added
// before the server starts and never after, so a scrape reads the list
// without a lock.
class MetricsRegistry {
public:
    using Collector = std::function<void(Exposition&)>;
    void add(Collector collector) { collectors_.push_back(std::move(collector)); }
    // Every family, in the order of the collectors.
    std::string render() const;

private:
    std::vector<Collector> collectors_;
};

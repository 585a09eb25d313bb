// The metric values and their text format: escaping, histogram buckets,
// number forms, the rules of families, and values read while they change.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metric.h"

namespace {

// Help text and label values are both escaped: a backslash becomes two and a newline becomes the
// characters \n, so no value can end a line early. A double quote inside a label value also gets a
// backslash, because quotes delimit the value there.
TEST(Exposition, WritesFamiliesWithEscapedLabelValuesAndHelp) {
    Exposition e;
    e.family("demo_total", "Counts things; a \\ backslash\nand a second line.", Exposition::Type::Counter);
    e.sample("demo_total", {{"network", R"(Quote " back\slash)"}, {"line", "a\nb"}}, std::uint64_t{3});
    // The largest 64-bit unsigned value, 2^64 - 1. A path through a signed integer would print -1
    // and one through double would lose the last digits, so this pins the unsigned overload. The
    // UTF-8 bytes of the label pass through unescaped.
    e.sample("demo_total", {{"network", "Zürich Öffentlich"}}, std::uint64_t{18446744073709551615ULL});
    e.family("demo_up", "Up.", Exposition::Type::Gauge);
    // An empty label list leaves out the braces altogether.
    e.sample("demo_up", {}, std::int64_t{-1});
    e.sample("demo_up", std::vector<Exposition::Label>{{"gateway", "0102030405060708"}}, 1.5);
    EXPECT_EQ(e.text(),
              "# HELP demo_total Counts things; a \\\\ backslash\\nand a second line.\n"
              "# TYPE demo_total counter\n"
              "demo_total{network=\"Quote \\\" back\\\\slash\",line=\"a\\nb\"} 3\n"
              "demo_total{network=\"Zürich Öffentlich\"} 18446744073709551615\n"
              "# HELP demo_up Up.\n"
              "# TYPE demo_up gauge\n"
              "demo_up -1\n"
              "demo_up{gateway=\"0102030405060708\"} 1.5\n");
}

TEST(Exposition, NumbersReadBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers carry no decimal point, small ones switch to an exponent of at least two
    // digits, and the non-finite values use the spellings of the text format, with an explicit
    // plus sign on +Inf.
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {1e-7, "1e-07"},
        {1781234567.25, "1781234567.25"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(Exposition::number(c.value), c.text);
    // 0.1 + 0.2 is 0.30000000000000004 as a double and needs 17 significant digits; a shorter form
    // such as 0.3 reads back as a different number. Hence the exact comparison instead of a
    // tolerance.
    EXPECT_EQ(std::stod(Exposition::number(0.1 + 0.2)), 0.1 + 0.2);
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToInf) {
    Histogram h({0.01, 0.1, 1});
    // Per bucket these are 2 values up to 0.01, 3 more up to 0.1, 2 more up to 1 and 2 above the
    // last bound, which gives the running totals 2, 5, 7 and 9. The fourth total belongs to +Inf,
    // for which no bound is passed in.
    for (const double v : {0.0, 0.01, 0.010001, 0.05, 0.1, 0.5, 1.0, 3.0, 1000.0}) h.observe(v);
    const Histogram::Snapshot s = h.snapshot();
    // "le" includes its bound: 0.01 is in the first bucket, 0.010001 in the second.
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 5, 7, 9}));
    EXPECT_EQ(s.count(), 9U);
    EXPECT_DOUBLE_EQ(s.sum, 0.0 + 0.01 + 0.010001 + 0.05 + 0.1 + 0.5 + 1.0 + 3.0 + 1000.0);

    Exposition e;
    e.family("demo_seconds", "Durations.", Exposition::Type::Histogram);
    e.histogram("demo_seconds", {{"kind", "x"}}, s);
    // The bound is appended as the last label, after the caller's own, and is absent from the sum
    // and count lines. The sum is formatted with number() because adding decimal fractions may
    // leave rounding digits that a literal 1004.670001 would miss.
    EXPECT_EQ(e.text(),
              "# HELP demo_seconds Durations.\n"
              "# TYPE demo_seconds histogram\n"
              "demo_seconds_bucket{kind=\"x\",le=\"0.01\"} 2\n"
              "demo_seconds_bucket{kind=\"x\",le=\"0.1\"} 5\n"
              "demo_seconds_bucket{kind=\"x\",le=\"1\"} 7\n"
              "demo_seconds_bucket{kind=\"x\",le=\"+Inf\"} 9\n"
              "demo_seconds_sum{kind=\"x\"} " + Exposition::number(s.sum) + "\n"
              "demo_seconds_count{kind=\"x\"} 9\n");

    // A histogram without observations still writes its series, with zeros, so a reader sees them
    // before the first event.
    Histogram empty({1});
    Exposition e2;
    e2.family("empty_seconds", "None yet.", Exposition::Type::Histogram);
    e2.histogram("empty_seconds", {}, empty.snapshot());
    EXPECT_NE(e2.text().find("empty_seconds_bucket{le=\"+Inf\"} 0\nempty_seconds_sum 0\nempty_seconds_count 0\n"),
              std::string::npos)
        << e2.text();
    // Bounds must rise strictly: a falling pair and an equal pair are both refused at
    // construction, since cumulative buckets need distinct, ordered limits.
    EXPECT_THROW(Histogram({1, 0.5}), std::logic_error);
    EXPECT_THROW(Histogram({1, 1}), std::logic_error);
}

TEST(Exposition, RefusesWhatWouldBreakTheFormat) {
    Exposition e;
    EXPECT_THROW(e.sample("orphan_total", {}, std::uint64_t{1}), std::logic_error);
    EXPECT_THROW(e.family("9starts_with_digit", "x", Exposition::Type::Gauge), std::logic_error);
    EXPECT_THROW(e.family("has-dash", "x", Exposition::Type::Gauge), std::logic_error);
    // With a valid family open, the refusals below come from the repeated name, the foreign sample
    // name, the label names and the type, not from a missing family.
    e.family("ok_total", "x", Exposition::Type::Counter);
    EXPECT_THROW(e.family("ok_total", "again", Exposition::Type::Counter), std::logic_error);
    EXPECT_THROW(e.sample("other_total", {}, std::uint64_t{1}), std::logic_error);
    EXPECT_THROW(e.sample("ok_total", {{"bad-label", "v"}}, std::uint64_t{1}), std::logic_error);
    EXPECT_THROW(e.sample("ok_total", {{"__reserved", "v"}}, std::uint64_t{1}), std::logic_error);
    // ok_total was declared a counter, so histogram series may not be written under it.
    EXPECT_THROW(e.histogram("ok_total", {}, Histogram({1}).snapshot()), std::logic_error);
}

TEST(MetricsRegistry, RendersItsCollectorsInOrder) {
    Counter c;
    MetricsRegistry registry;
    // The collector holds the counter by reference and reads it when render() runs. The counter
    // must therefore outlive the registry's last render.
    registry.add([&c](Exposition& e) {
        e.family("a_total", "A.", Exposition::Type::Counter);
        e.sample("a_total", {}, c.value());
    });
    registry.add([](Exposition& e) {
        e.family("b", "B.", Exposition::Type::Gauge);
        e.sample("b", {}, std::int64_t{7});
    });
    // Counted after registration: the expected 2 shows that the value is taken at render time.
    c.add(2);
    EXPECT_EQ(registry.render(), "# HELP a_total A.\n# TYPE a_total counter\na_total 2\n# HELP b B.\n# TYPE b gauge\nb 7\n");
}

// Values are read by a scrape while other threads count: no count is lost,
// a counter never falls between two reads, and a histogram's buckets stay
// cumulative in every snapshot.
TEST(MetricsThreads, ReadsWhileCountingSeeRisingConsistentValues) {
    Counter counter;
    Histogram histogram({0.25, 0.5, 0.75});
    constexpr int kPerThread = 20000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop changes it while the thread
        // runs; the shared metrics are captured by reference and outlive the joins below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                counter.add();
                // Cycles through 0, 0.25, 0.5 and 0.75, with the second thread one step ahead.
                // These fractions are exact in binary, so adding them in any order gives the same
                // sum.
                histogram.observe(static_cast<double>((i + t) % 4) / 4.0);
            }
        });
    }
    std::thread reader([&] {
        std::uint64_t lastCount = 0;
        std::uint64_t lastObservations = 0;
        while (!done.load()) {
            const std::uint64_t now = counter.value();
            EXPECT_GE(now, lastCount);
            lastCount = now;
            const Histogram::Snapshot s = histogram.snapshot();
            for (std::size_t i = 1; i < s.cumulative.size(); ++i) EXPECT_GE(s.cumulative[i], s.cumulative[i - 1]);
            EXPECT_GE(s.count(), lastObservations);
            lastObservations = s.count();
        }
    });
    for (std::thread& w : writers) w.join();
    // Set only after both writers are joined, so the reader keeps checking for as long as anything
    // is counted.
    done.store(true);
    reader.join();
    EXPECT_EQ(counter.value(), 2U * kPerThread);
    const Histogram::Snapshot s = histogram.snapshot();
    // 20000 is a multiple of 4, so each of the four values is observed 5000 times per thread,
    // 10000 times in total. The first bucket takes 0 and 0.25 (20000), the next adds 0.5 (30000),
    // the third adds 0.75 (40000), and nothing lies above it.
    EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{kPerThread, 3 * kPerThread / 2, 2 * kPerThread, 2 * kPerThread}));
    EXPECT_DOUBLE_EQ(s.sum, 2.0 * (kPerThread / 4) * (0 + 0.25 + 0.5 + 0.75));
}

}  // namespace

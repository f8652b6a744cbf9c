// `plexa-ctl results`: a results file (PLEXA_RESULTS) read back without a script, as a short
// table per component for people or as one CSV row per node and figure for programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ctl {

// One figure of one node, or of the whole network (no node), as the file holds it.
struct ResultFigure {
  enum Kind { scalar, statistic, vector };
  std::string component;  // the module without its node: "RadioMac" of node[17].RadioMac
  std::optional<int> node;
  std::string name;
  Kind kind = scalar;
  std::string unit;       // its "unit" attribute, when it has one
  std::string numerator, denominator;  // a ratio's: the two scalars of its component it divides
  double value = 0;       // scalar
  int64_t count = 0;      // statistic: samples; vector: points kept
  double sum = 0, sqrsum = 0;
  std::optional<double> min, max;  // statistic, vector: none without a sample
  int64_t dropped = 0;             // vector: points past the run's limit
  std::optional<int64_t> first, last;  // vector: times of its first and last point, raw
};

struct RunResults {
  std::string name;
  int simtimeExp = -8;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<ResultFigure> figures;  // in the file's order
  std::optional<std::string> attr(const std::string& name) const;
};

// Every run of the file. Throws UsageError for a file that is missing or unreadable or that
// is no PLEXA results file.
std::vector<RunResults> readResults(const std::string& path);

// The run's attributes in a line or two, then a table for each component: for counts the
// network's total, the mean over nodes and the lowest and highest node; for statistics the
// samples of all nodes together and the lowest and highest; for time series their points. A
// ratio's total is the network's: the sum of its numerator over the sum of its denominator.
std::string resultsTable(const RunResults& run);
// run,component,node,figure,kind,unit,value,count,sum,mean,stddev,min,max,dropped
std::string resultsCsvHeader();
std::string resultsCsv(const RunResults& run);

// The subcommand: the tables (or the CSV) of every run of the file on standard output.
int results(const std::string& path, bool csv);

}  // namespace ctl

// Probe entry of the survey classifier's built-in tree table: the embedded bytes as Python bytes,
// so the tests can check them against the committed file and its datasheet.
#include "cloth/survey/survey_table.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

PyObject* survey_forest_table(Call&) { return bytes_from(survey::survey_forest_table()).release(); }
VH_PROBE(survey_forest_table, "survey_forest_table()");

}  // namespace
}  // namespace vh::probe

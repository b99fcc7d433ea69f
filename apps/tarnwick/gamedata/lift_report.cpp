/*
 * Passes the lift report to the qv-lift JSON writer and returns its result unchanged.
 */
#include "tarnwick/gamedata/lift_report.h"

namespace tarnwick {

qv::Result<std::string> write_lift_report(const qv::lift::LiftReport& report) {
  return qv::lift::lift_report_json(report);
}

}  // namespace tarnwick

// The endings' statuses as help texts tell them (tools/run_endings.h).
#include "tools/run_endings.h"

std::string RunEndingsText(bool predictedOnly) {
  std::string text;
  for (const RunEndingInfo &e : kRunEndings) {
    if (predictedOnly && !e.predicted) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(e.status) + " " + e.name;
  }
  return text;
}

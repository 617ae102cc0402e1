#pragma once

// The commissioner a plug-in's build names (kovra_credit_commissioner in
// CMake), or none.
#ifndef KOVRA_COMMISSIONER
#define KOVRA_COMMISSIONER nullptr
#endif

namespace kovra {

// Posts the package's credit lines for one external to the Max window: its
// name and description, who commissioned it (when commissioner is given),
// the ownership notice with the years from firstYear to 2020, and the web
// address or a donations note when nobody commissioned it.
void postCredits(const char* className, const char* description, long firstYear,
                 const char* commissioner);

}  // namespace kovra

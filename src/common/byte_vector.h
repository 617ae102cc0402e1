#pragma once

#include <vector>

namespace kovra {

// The unit of data of the stream protocol; crosses plug-ins by pointer.
using ByteVector = std::vector<unsigned char>;

}  // namespace kovra

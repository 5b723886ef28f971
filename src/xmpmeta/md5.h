// MD5 (RFC 1321) as 32 lower-case hexadecimal digits: the GUID that names a
// photo's extended XMP packet. Not for security.
#ifndef XMPMETA_MD5_H_
#define XMPMETA_MD5_H_

#include <string>

namespace xmpmeta {

std::string MD5Hash(const std::string& data);

}  // namespace xmpmeta

#endif  // XMPMETA_MD5_H_

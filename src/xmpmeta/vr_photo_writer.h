// Fills an XmpData with the metadata of a panorama photo: one eye's GPano
// properties, or a stereo photo's GPano plus its second eye (GImage) and an
// optional sound clip (GAudio).
//
//   auto xmp = XmpData::Create(false);
//   WriteVrPhotoMetaToXmp(gpano, right_eye.get(), nullptr, xmp.get());
//   io.SetXmpData(*xmp, false);   // see XmpIo
//
// On failure the record may hold part of the properties; discard it.
#ifndef XMPMETA_VR_PHOTO_WRITER_H_
#define XMPMETA_VR_PHOTO_WRITER_H_

#include "xmpmeta/gimage.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/xmp_data.h"

namespace xmpmeta {

// GPano only, into the existing standard packet.
bool WritePanolithMetaToXmp(const GPano& gpano, XmpData* xmp);
// GPano and GImage/GAudio Mime into the standard packet, their Data into the
// extended packet (created when an item is given). `image`, `audio` may be null.
bool WriteVrPhotoMetaToXmp(const GPano& gpano, const GImage* image, const GAudio* audio,
                           XmpData* xmp);

}  // namespace xmpmeta

#endif  // XMPMETA_VR_PHOTO_WRITER_H_

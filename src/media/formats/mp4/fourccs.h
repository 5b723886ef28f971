// Box types of the ISO base media file format (MP4 and MOV) as 32-bit codes:
// the four characters read as a big-endian integer, so `moov` is 0x6d6f6f76.
// A code that no record knows is still carried as its numeric value.
#ifndef MEDIA_FORMATS_MP4_FOURCCS_H_
#define MEDIA_FORMATS_MP4_FOURCCS_H_

#include <cstdint>

namespace media {
namespace mp4 {

enum FourCC : uint32_t {
  FOURCC_NULL = 0,
  FOURCC_AVC1 = 0x61766331,  // avc1
  FOURCC_AVC3 = 0x61766333,  // avc3
  FOURCC_AVCC = 0x61766343,  // avcC
  FOURCC_BLOC = 0x626c6f63,  // bloc
  FOURCC_CAMM = 0x63616d6d,  // camm
  FOURCC_CENC = 0x63656e63,  // cenc
  FOURCC_CO64 = 0x636f3634,  // co64
  FOURCC_CTTS = 0x63747473,  // ctts
  FOURCC_DINF = 0x64696e66,  // dinf
  FOURCC_EDTS = 0x65647473,  // edts
  FOURCC_ELST = 0x656c7374,  // elst
  FOURCC_EMSG = 0x656d7367,  // emsg
  FOURCC_ENCA = 0x656e6361,  // enca
  FOURCC_ENCV = 0x656e6376,  // encv
  FOURCC_EQUI = 0x65717569,  // equi
  FOURCC_ESDS = 0x65736473,  // esds
  FOURCC_FREE = 0x66726565,  // free
  FOURCC_FRMA = 0x66726d61,  // frma
  FOURCC_FTYP = 0x66747970,  // ftyp
  FOURCC_HDLR = 0x68646c72,  // hdlr
  FOURCC_HEV1 = 0x68657631,  // hev1
  FOURCC_HVC1 = 0x68766331,  // hvc1
  FOURCC_HVCC = 0x68766343,  // hvcC
  FOURCC_LPCM = 0x6c70636d,  // lpcm
  FOURCC_MDAT = 0x6d646174,  // mdat
  FOURCC_MDHD = 0x6d646864,  // mdhd
  FOURCC_MDIA = 0x6d646961,  // mdia
  FOURCC_MECO = 0x6d65636f,  // meco
  FOURCC_MEHD = 0x6d656864,  // mehd
  FOURCC_META = 0x6d657461,  // meta
  FOURCC_MFHD = 0x6d666864,  // mfhd
  FOURCC_MFRA = 0x6d667261,  // mfra
  FOURCC_MINF = 0x6d696e66,  // minf
  FOURCC_MOOF = 0x6d6f6f66,  // moof
  FOURCC_MOOV = 0x6d6f6f76,  // moov
  FOURCC_MP4A = 0x6d703461,  // mp4a
  FOURCC_MSHP = 0x6d736870,  // mshp
  FOURCC_MVEX = 0x6d766578,  // mvex
  FOURCC_MVHD = 0x6d766864,  // mvhd
  FOURCC_PASP = 0x70617370,  // pasp
  FOURCC_PDIN = 0x7064696e,  // pdin
  FOURCC_PRFT = 0x70726674,  // prft
  FOURCC_PRHD = 0x70726864,  // prhd
  FOURCC_PROJ = 0x70726f6a,  // proj
  FOURCC_PSSH = 0x70737368,  // pssh
  FOURCC_SAIO = 0x7361696f,  // saio
  FOURCC_SAIZ = 0x7361697a,  // saiz
  FOURCC_SBGP = 0x73626770,  // sbgp
  FOURCC_SCHI = 0x73636869,  // schi
  FOURCC_SCHM = 0x7363686d,  // schm
  FOURCC_SDTP = 0x73647470,  // sdtp
  FOURCC_SEIG = 0x73656967,  // seig
  FOURCC_SENC = 0x73656e63,  // senc
  FOURCC_SGPD = 0x73677064,  // sgpd
  FOURCC_SIDX = 0x73696478,  // sidx
  FOURCC_SINF = 0x73696e66,  // sinf
  FOURCC_SKIP = 0x736b6970,  // skip
  FOURCC_SOUN = 0x736f756e,  // soun
  FOURCC_SOWT = 0x736f7774,  // sowt
  FOURCC_SSIX = 0x73736978,  // ssix
  FOURCC_ST3D = 0x73743364,  // st3d
  FOURCC_STBL = 0x7374626c,  // stbl
  FOURCC_STCO = 0x7374636f,  // stco
  FOURCC_STSC = 0x73747363,  // stsc
  FOURCC_STSD = 0x73747364,  // stsd
  FOURCC_STSS = 0x73747373,  // stss
  FOURCC_STSZ = 0x7374737a,  // stsz
  FOURCC_STTS = 0x73747473,  // stts
  FOURCC_STYP = 0x73747970,  // styp
  FOURCC_STZ2 = 0x73747a32,  // stz2
  FOURCC_SUBT = 0x73756274,  // subt
  FOURCC_SV3D = 0x73763364,  // sv3d
  FOURCC_SVHD = 0x73766864,  // svhd
  FOURCC_TENC = 0x74656e63,  // tenc
  FOURCC_TEXT = 0x74657874,  // text
  FOURCC_TFDT = 0x74666474,  // tfdt
  FOURCC_TFHD = 0x74666864,  // tfhd
  FOURCC_TKHD = 0x746b6864,  // tkhd
  FOURCC_TRAF = 0x74726166,  // traf
  FOURCC_TRAK = 0x7472616b,  // trak
  FOURCC_TREX = 0x74726578,  // trex
  FOURCC_TRUN = 0x7472756e,  // trun
  FOURCC_UDTA = 0x75647461,  // udta
  FOURCC_UUID = 0x75756964,  // uuid
  FOURCC_VIDE = 0x76696465,  // vide
  FOURCC_VP09 = 0x76703039,  // vp09
  FOURCC_VPCC = 0x76706343,  // vpcC
  FOURCC_WAVE = 0x77617665,  // wave
  FOURCC_WIDE = 0x77696465,  // wide
  FOURCC_YTMP = 0x79746d70,  // ytmp
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_FOURCCS_H_

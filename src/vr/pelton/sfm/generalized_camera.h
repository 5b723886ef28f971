// The one camera interface of the stitching side: maps pixels to rays and
// homogeneous 3-D points to pixels for input cameras (a calibrated perspective
// or fisheye lens), output cameras (a cropped equirectangular panorama,
// possibly foveated) and the cameras meshes and crops are computed from.
//
//   std::unique_ptr<GeneralizedCamera> out =
//       GeneralizedCamera::CreateCroppedEquirectCamera(crop);
//   if (out == nullptr) return util::InvalidArgumentError("bad crop");
//   double origin[3], direction[3], pixel[2];
//   out->PixelToRay(xy, origin, direction);
//   const double point[4] = {direction[0], direction[1], direction[2], 0};
//   if (in->Project(point, pixel)) ...  // pixel of `in` seeing that ray
//
// Frames: pixels (x right, y down), the centre of the top-left pixel at
// (0, 0); 3-D points in the y-down, z-forward world of vision::sfm::Camera;
// a point with w = 0 is a direction. Cameras are immutable; const operations
// may run concurrently (coordinate maps are built by many threads).
//
// Factories refuse non-finite or degenerate input (a NaN angle, a crop that
// PanoCrop::IsValid rejects, a non-positive foveation ratio) by returning
// null, so outside values cannot turn a whole coordinate map into NaN.
#ifndef VR_PELTON_SFM_GENERALIZED_CAMERA_H_
#define VR_PELTON_SFM_GENERALIZED_CAMERA_H_

#include <memory>

#include "vision/sfm/camera.h"
#include "vr/pelton/stitch/pano_crop.h"

namespace vr_pelton {

class GeneralizedCamera {
 public:
  // The same camera for an image of another size (both positive).
  virtual std::unique_ptr<GeneralizedCamera> CreateResizedCamera(int width, int height) const = 0;

  virtual ~GeneralizedCamera() = default;

  // The single centre of projection (3 doubles), or null when the rays do
  // not share one. Valid as long as the camera.
  virtual const double* Center() const = 0;
  // The principal point (2 doubles), or null for models without one.
  virtual const double* ImageCenter() const = 0;
  virtual int ImageSizeX() const = 0;
  virtual int ImageSizeY() const = 0;
  // The horizontal period in pixels of an image that wraps around 360
  // degrees; 0 when it does not wrap.
  virtual double GetModulusX() const = 0;
  // Pixels per radian at the image centre.
  virtual double FocalLength() const = 0;

  // The ray through `pixel` (2 doubles): its origin (3) and unit direction (3).
  virtual void PixelToRay(const double* pixel, double* origin, double* direction) const = 0;
  // The pixel (2 doubles) of a homogeneous point (x, y, z, w). False when the
  // camera cannot see the point; `pixel` may then be left unwritten. The
  // pixel may lie outside the image (callers judge coverage).
  virtual bool Project(const double* point, double* pixel) const = 0;

  // A perspective or fisheye lens: a copy of `camera`. Null when a
  // parameter is not finite or the image size is not positive.
  static std::unique_ptr<GeneralizedCamera> CreateSimplePinholeCamera(
      const vision::sfm::Camera& camera);
  // A panorama over `crop` whose rays leave a horizontal ring of `radius`
  // around `center` (3 doubles, required) tangentially; radius 0 is a plain
  // equirectangular camera. Null for an invalid crop or a non-finite radius
  // or centre.
  static std::unique_ptr<GeneralizedCamera> CreateOmnistereoCamera(const PanoCrop& crop,
                                                                   double radius,
                                                                   const double* center);
  // An equirectangular camera over `crop` centred at the origin. Null for an
  // invalid crop.
  static std::unique_ptr<GeneralizedCamera> CreateCroppedEquirectCamera(const PanoCrop& crop);
  // `camera` with its image remapped by FoveatPoint(foveation_ratio). Null
  // when the ratio is not finite and positive.
  static std::unique_ptr<GeneralizedCamera> CreateFoveatedCamera(const GeneralizedCamera& camera,
                                                                 double foveation_ratio);
  // A cylinder around the x axis through `center` (3 doubles): columns are
  // angles away from the y-z plane, rows angles about the x axis. Null for
  // an invalid crop or a non-finite centre.
  static std::unique_ptr<GeneralizedCamera> CreateEpipolarCylindricalCamera(const PanoCrop& crop,
                                                                            const double* center);
};

// The foveation mapping on a point given as two fractions of the image size
// (each clamped to [0, 1]), in place. A ratio above 1 spreads the image
// centre over more pixels; 0, 0.5 and 1 map to themselves.
void FoveatPoint(double ratio, double* point);
void UnfoveatPoint(double ratio, double* point);
// The ratio for which FoveatPoint moves the fraction `from` to `to`. False,
// leaving `ratio` unwritten, when either lies at (or beyond) 0 or 1, or
// `from` is 0.5.
bool GetFoveationRatio(double from, double to, double* ratio);

}  // namespace vr_pelton

#endif  // VR_PELTON_SFM_GENERALIZED_CAMERA_H_

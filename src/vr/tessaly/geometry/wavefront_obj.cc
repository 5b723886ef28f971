/*
 * Converts between Wavefront OBJ text and a TRIANGLES mesh. Reading goes line by line, collecting
 * positions and texture coordinates in separate tables; each face corner then names one entry from
 * each, and every new pair becomes a mesh vertex. Because faces are resolved as they are met, the
 * entries they name must come earlier in the text. Writing goes the other way and gives each
 * vertex one line in either table.
 */
#include "vr/tessaly/geometry/wavefront_obj.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/tessaly/geometry/index_triangle_util.h"

namespace tessaly {
namespace {

struct Position {
  float x, y, z;
};
struct TexCoord {
  float u, v;
};

// Splits one line into whitespace-separated tokens.
class Tokens {
 public:
  // The tokens are views into the line, so the text must outlive them. Splitting on \r as well
  // lets files with CRLF line ends read the same. Empty pieces are skipped, so an empty token from
  // Next can only mean the end of the line.
  explicit Tokens(absl::string_view line)
      : tokens_(absl::StrSplit(line, absl::ByAnyChar(" \t\r\f\v"), absl::SkipEmpty())) {}
  // The next token, or an empty one at the end of the line.
  absl::string_view Next() { return next_ < tokens_.size() ? tokens_[next_++] : ""; }

 private:
  std::vector<absl::string_view> tokens_;
  size_t next_ = 0;
};

// Unreadable or missing numbers read as 0.
float NextNumber(Tokens* tokens) {
  float value = 0;
  // The whole token must be a number, so 1.5x reads as 0, not 1.5.
  if (!absl::SimpleAtof(tokens->Next(), &value)) value = 0;
  return value;
}

class ObjReader {
 public:
  std::unique_ptr<Mesh> Read(const std::string& text) {
    mesh_ = std::make_unique<Mesh>();
    mesh_->set_geometry_type(Mesh::TRIANGLES);
    for (absl::string_view line : absl::StrSplit(text, '\n')) {
      Tokens tokens(line);
      const absl::string_view statement = tokens.Next();
      // Statements are matched as whole tokens, so vn is not taken for v. Other statements,
      // comments and blank lines are passed over.
      if (statement == "v") {
        Position p;
        p.x = NextNumber(&tokens);
        p.y = NextNumber(&tokens);
        p.z = NextNumber(&tokens);
        positions_.push_back(p);
      } else if (statement == "vt") {
        TexCoord t;
        t.u = NextNumber(&tokens);
        t.v = NextNumber(&tokens);
        texcoords_.push_back(t);
      } else if (statement == "f") {
        if (!ReadFace(&tokens)) return nullptr;
      }
    }
    return std::move(mesh_);
  }

 private:
  bool ReadFace(Tokens* tokens) {
    absl::string_view corners[3];
    for (absl::string_view& corner : corners) corner = tokens->Next();
    // Only a fourth corner is caught here; a missing one shows up as an empty token in ReadCorner.
    if (!tokens->Next().empty()) {
      LOG(ERROR) << "Found non-triangle face, only triangles are supported!";
      return false;
    }
    for (absl::string_view corner : corners) {
      if (!ReadCorner(corner)) return false;
    }
    return true;
  }

  bool ReadCorner(absl::string_view token) {
    if (token.empty()) {
      LOG(ERROR) << "Obj face declaration didn't have enough indices (expected 3: a triangle).";
      return false;
    }
    const size_t slash = token.find('/');
    if (slash == absl::string_view::npos) {
      LOG(ERROR) << "Obj face declaration format invalid: " << token << "expected form "
                 << "\"v_index/vt_index[/normal_index]\"";
      return false;
    }
    const absl::string_view p_text = token.substr(0, slash);
    absl::string_view t_text = token.substr(slash + 1);
    // Cuts off a normal index: 3/5/7 leaves 5. In 3//7 nothing is left between the slashes, and
    // ParseInt refuses the empty text.
    t_text = t_text.substr(0, t_text.find('/'));
    int32_t p, t;
    if (!ParseInt(p_text, &p)) {
      LOG(ERROR) << "Failed to parse position index into integer: " << p_text;
      return false;
    }
    if (!ParseInt(t_text, &t)) {
      LOG(ERROR) << "Failed to parse texcoord index into integer: " << t_text;
      return false;
    }
    // One-based in the file; int64 keeps the lowest int32 from overflowing.
    const int64_t position_index = static_cast<int64_t>(p) - 1;
    const int64_t texcoord_index = static_cast<int64_t>(t) - 1;
    const std::pair<int64_t, int64_t> key(position_index, texcoord_index);
    // Faces sharing a corner reuse its vertex: 1/1 2/2 3/3 followed by 1/1 3/3 4/4 gives four
    // vertices and six indices. The lookup can come before the range checks because only pairs
    // that passed them are stored and the tables never shrink.
    const auto known = vertex_of_pair_.find(key);
    if (known != vertex_of_pair_.end()) {
      mesh_->add_indices(known->second);
      return true;
    }
    // An index of 0 in the file has become -1 by now, and negative ones lie lower still, so all of
    // them are refused. The logged index is zero-based: a 9 in the file appears as 8.
    if (position_index < 0 || position_index >= static_cast<int64_t>(positions_.size())) {
      LOG(ERROR) << "Error loading OBJ: Out-of-bounds position index: " << position_index;
      return false;
    }
    if (texcoord_index < 0 || texcoord_index >= static_cast<int64_t>(texcoords_.size())) {
      LOG(ERROR) << "Error loading OBJ: Out-of-bounds texcoord index: " << texcoord_index;
      return false;
    }
    const Position& pos = positions_[position_index];
    const TexCoord& tc = texcoords_[texcoord_index];
    const int new_index = mesh_->vertices_size();
    Mesh::Vertex* vertex = mesh_->add_vertices();
    vertex->mutable_position()->set_x(pos.x);
    vertex->mutable_position()->set_y(pos.y);
    vertex->mutable_position()->set_z(pos.z);
    vertex->mutable_texture_coordinate()->set_u(tc.u);
    vertex->mutable_texture_coordinate()->set_v(tc.v);
    vertex_of_pair_.emplace(key, new_index);
    mesh_->add_indices(new_index);
    return true;
  }

  // A base-10 32-bit integer and nothing else.
  static bool ParseInt(absl::string_view text, int32_t* value) {
    // Without this, strtol would consume nothing, end would equal the end of the string, and empty
    // text would pass as 0.
    if (text.empty()) return false;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The end check refuses trailing characters as in 3a. The range check matters where long is
    // wider than 32 bits; elsewhere strtol reports overflow through errno.
    if (errno != 0 || end != s.c_str() + s.size() || v < INT32_MIN || v > INT32_MAX) {
      return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
  }

  std::unique_ptr<Mesh> mesh_;
  std::vector<Position> positions_;
  std::vector<TexCoord> texcoords_;
  std::map<std::pair<int64_t, int64_t>, int> vertex_of_pair_;
};

}  // namespace

std::unique_ptr<Mesh> LoadWavefrontObjMesh(const std::string& obj_text) {
  // A new reader for each call keeps the tables of one text out of the next.
  return ObjReader().Read(obj_text);
}

std::string MeshToObjFormat(const Mesh& mesh) {
  std::string out;
  for (const Mesh::Vertex& v : mesh.vertices()) {
    StringAppendF(&out, "v %f %f %f\n", v.position().x(), v.position().y(), v.position().z());
  }
  // Written in vertex order like the positions, so vertex i has number i + 1 in both tables and a
  // face can use one number for both.
  for (const Mesh::Vertex& v : mesh.vertices()) {
    StringAppendF(&out, "vt %f %f\n", v.texture_coordinate().u(), v.texture_coordinate().v());
  }
  std::vector<IndexTriangle> triangles;
  AppendAllTriangles(mesh, &triangles);
  for (const IndexTriangle& t : triangles) {
    // Goes back to the signed index before adding 1 for the one-based format; the wider type keeps
    // 2147483647 + 1 from overflowing.
    const long long a = static_cast<long long>(static_cast<int32_t>(t.t0)) + 1;
    const long long b = static_cast<long long>(static_cast<int32_t>(t.t1)) + 1;
    const long long c = static_cast<long long>(static_cast<int32_t>(t.t2)) + 1;
    StringAppendF(&out, "f %lld/%lld %lld/%lld %lld/%lld\n", a, a, b, b, c, c);
  }
  return out;
}

}  // namespace tessaly

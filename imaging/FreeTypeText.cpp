/*
 * Turns UTF-8 text into positioned glyph bitmaps with FreeType and blends them into a picture. The
 * font object asks its manager for a layout, keeps the last one and reuses it for measuring and
 * drawing. The manager owns the FreeType library, the opened faces and the glyphs loaded for them
 * at each size and resolution. A layout selects the size on the face first, because glyphs load at
 * whatever size the face has active. A font must be named before any layout: the initial font id,
 * -1, is refused.
 */
#include "imaging/FreeTypeText.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

void Check(FT_Error error, const std::string& doing) {
  if (error != 0) throw FreeTypeException("Error " + std::to_string(error) + " while " + doing);
}

std::string FullPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it is released with free.
  // When the path cannot be resolved it is used as given.
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out(real);
    free(real);
    return out;
  }
  return path;
}

}  // namespace

std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an invalid
    // lead. E2 82 AC has length 3 and starts at 2, then becomes 0x82 and finally 0x20AC.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused. Only one byte is then
    // skipped, and the 80 left over gives a second U+FFFD. A length of 0 never reaches the table,
    // as ok is already false.
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Holds a raw FreeType handle and has no destructor: copying the struct shares the handle, and the
// manager's destructor frees the one kept in the map.
struct TFontManager::TGlyph {
  FT_UInt Index = 0;
  FT_Glyph Glyph = nullptr;
};

struct TFontManager::TSize {
  int Size = 0;
  int Resolution = 0;
  std::map<char32_t, TGlyph> Glyphs;
};

struct TFontManager::TFace {
  std::string FileName;
  int Index = 0;
  FT_Face Face = nullptr;
  std::vector<std::unique_ptr<TSize>> Sizes;
  // Points at the entry of Sizes that matches the size active in Face; null until the first
  // SelectSize. It stays valid when Sizes grows, because the entries are held by pointer.
  TSize* Current = nullptr;
};

TFontManager::TFontManager() {
  FT_Library lib = nullptr;
  Check(FT_Init_FreeType(&lib), "initializing FreeType");
  library_ = lib;
}

TFontManager::~TFontManager() {
  for (auto& face : faces_) {
    // Glyphs and faces use the library's memory, so they must go before the library itself is
    // finalised.
    for (auto& size : face->Sizes) {
      for (auto& [cp, glyph] : size->Glyphs) FT_Done_Glyph(glyph.Glyph);
    }
    FT_Done_Face(face->Face);
  }
  // A destructor cannot raise: a failure to finalise is dropped.
  FT_Done_FreeType(static_cast<FT_Library>(library_));
}

void TFontManager::SetSearchPath(const std::string& text) {
  for (std::string& dir : Split(text, ';')) {
    // Skips the pieces that an empty text or a doubled or trailing ";" may leave; back() on an
    // empty string would be undefined.
    if (dir.empty()) continue;
    if (dir.back() != '/') dir += '/';
    searchPath_.push_back(std::move(dir));
  }
}

std::string TFontManager::FindFontFile(const std::string& name) const {
  const std::string fileName = name.find('.') != std::string::npos ? name : name + ".ttf";
  if (FileExists(fileName)) return FullPath(fileName);
  const std::string notFound = "Font file \"";
  if (fileName.find('/') != std::string::npos) throw FreeTypeException(notFound + name + "\" not found");
  for (auto it = searchPath_.rbegin(); it != searchPath_.rend(); ++it) {
    if (FileExists(*it + fileName)) return *it + fileName;
  }
  throw FreeTypeException(notFound + fileName + "\" not found");
}

int TFontManager::OpenFace(const std::string& name, int index) {
  if (name.empty()) return -1;
  const std::string file = FindFontFile(name);
  // An id is an index into faces_, which only grows, so ids stay valid for the manager's lifetime.
  for (int id = static_cast<int>(faces_.size()) - 1; id >= 0; --id) {
    if (faces_[id]->FileName == file && faces_[id]->Index == index) return id;
  }
  FT_Face face = nullptr;
  Check(FT_New_Face(static_cast<FT_Library>(library_), file.c_str(), index, &face),
        Format("loading font %d from file ", index) + file);
  auto entry = std::make_unique<TFace>();
  entry->FileName = file;
  entry->Index = index;
  entry->Face = face;
  faces_.push_back(std::move(entry));
  return static_cast<int>(faces_.size()) - 1;
}

void TFontManager::SelectSize(TFace& face, int size) {
  // FreeType keeps one active size per face, so this shortcut holds only while every size change
  // on the face goes through here.
  if (face.Current != nullptr && face.Current->Size == size && face.Current->Resolution == Resolution) return;
  TSize* entry = nullptr;
  for (auto& s : face.Sizes) {
    if (s->Size == size && s->Resolution == Resolution) entry = s.get();
  }
  FT_Face f = face.Face;
  // For a face with embedded bitmap sizes the size means pixels, and one of them must match it in
  // both width and height. Otherwise it means points: 12 at resolution 97 gives 12 * 97 / 72,
  // about 16.2 pixels.
  if (FT_HAS_FIXED_SIZES(f)) {
    bool available = false;
    for (int i = 0; i < f->num_fixed_sizes; ++i) {
      available = available || (f->available_sizes[i].width == size && f->available_sizes[i].height == size);
    }
    if (!available) {
      throw FreeTypeException("Size " + std::to_string(size) + " not available for " +
                              (f->style_name ? f->style_name : "") + " " + (f->family_name ? f->family_name : ""));
    }
    Check(FT_Set_Pixel_Sizes(f, static_cast<FT_UInt>(size), static_cast<FT_UInt>(size)),
          "setting pixel size " + std::to_string(size) + " (resolution " + std::to_string(Resolution) + ")");
  } else {
    // FreeType takes character sizes in 1/64 point, hence the factor 64.
    Check(FT_Set_Char_Size(f, size * 64, size * 64, static_cast<FT_UInt>(Resolution), static_cast<FT_UInt>(Resolution)),
          "setting char size " + std::to_string(size) + " (resolution " + std::to_string(Resolution) + ")");
  }
  if (entry == nullptr) {
    face.Sizes.push_back(std::make_unique<TSize>());
    entry = face.Sizes.back().get();
    entry->Size = size;
    entry->Resolution = Resolution;
  }
  // Set only after FreeType accepted the size; a failure above leaves the previous entry current.
  face.Current = entry;
}

// Needs SelectSize first, as the cache searched and the size loaded both come from it. A code
// point the font lacks has index 0 and gets the font's missing-glyph shape. The returned reference
// survives later insertions, since map nodes do not move.
const TFontManager::TGlyph& TFontManager::FindGlyph(TFace& face, char32_t codePoint) {
  auto& glyphs = face.Current->Glyphs;
  auto it = glyphs.find(codePoint);
  if (it != glyphs.end()) return it->second;
  TGlyph g;
  g.Index = FT_Get_Char_Index(face.Face, codePoint);
  Check(FT_Load_Glyph(face.Face, g.Index, FT_LOAD_DEFAULT), "loading glyph");
  // Takes the glyph out of the face's single slot, which the next load overwrites.
  Check(FT_Get_Glyph(face.Face->glyph, &g.Glyph), "loading glyph");
  return glyphs.emplace(codePoint, g).first->second;
}

TStringBitMaps TFontManager::LayOutText(int fontId, const std::string& text, int size, bool antiAliased) {
  if (fontId < 0 || fontId >= static_cast<int>(faces_.size())) throw FreeTypeException("Unknown font id");
  TFace& face = *faces_[static_cast<size_t>(fontId)];
  SelectSize(face, size);
  const bool kerning = FT_HAS_KERNING(face.Face);
  TStringBitMaps out;
  out.Text = text;
  out.AntiAliased = antiAliased;
  FT_Vector pen{0, 0};
  FT_UInt previous = 0;
  FT_Pos saved = 0;
  for (char32_t cp : DecodeUtf8(text)) {
    const TGlyph& glyph = FindGlyph(face, cp);
    if (kerning && glyph.Index != 0 && previous != 0) {
      saved = pen.x;
      FT_Vector delta{0, 0};
      Check(FT_Get_Kerning(face.Face, previous, glyph.Index, FT_KERNING_DEFAULT, &delta),
            "determining kerning distance");
      pen.x += delta.x;
    }
    // Rendering replaces the glyph it is given, so it works on a copy and the cached glyph stays
    // usable for other pen positions and modes.
    FT_Glyph copy = nullptr;
    Check(FT_Glyph_Copy(glyph.Glyph, &copy), "making string bitmaps step 1");
    // The bitmap carries the pen as its origin; the record adds the pen again
    // and the pen moves half an advance, so glyphs land one advance apart.
    FT_Vector origin = pen;
    const FT_Error error =
        FT_Glyph_To_Bitmap(&copy, antiAliased ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO, &origin, 1);
    if (error != 0) {
      // The copy is still owned here when rendering fails, and Check throws, so it is freed first.
      FT_Done_Glyph(copy);
      Check(error, "making string bitmaps step 4");
    }
    auto* bg = reinterpret_cast<FT_BitmapGlyph>(copy);
    const FT_Bitmap& bm = bg->bitmap;
    TGlyphBitmap rec;
    rec.Height = static_cast<int32_t>(bm.rows);
    rec.Width = static_cast<int32_t>(bm.width);
    rec.Pitch = std::abs(bm.pitch);
    rec.X = static_cast<int32_t>(pen.x / 64) + bg->left;
    // FreeType counts top upwards from the baseline while pictures count down: a glyph with top 12
    // and 15 rows gets Y = -12 and ends 3 rows below the baseline.
    rec.Y = -bg->top;
    rec.Bits.resize(static_cast<size_t>(rec.Pitch) * rec.Height);
    for (int32_t r = 0; r < rec.Height; ++r) {
      // A negative pitch stores the bottom row first.
      const int32_t src = bm.pitch < 0 ? rec.Height - 1 - r : r;
      std::copy_n(bm.buffer + static_cast<size_t>(src) * rec.Pitch, rec.Pitch,
                  rec.Bits.begin() + static_cast<ptrdiff_t>(r) * rec.Pitch);
    }
    // The advance is in 1/65536 pixel and the pen in 1/64, so 1024 would give a full advance and
    // 2048 gives half. An advance of 10 pixels, 655360, moves the pen 320, or 5 pixels, which
    // counts twice in X.
    pen.x += glyph.Glyph->advance.x / 2048;
    // Keeps the pen from ending left of where it stood before the latest kerning step.
    if (pen.x < saved) pen.x = saved;
    FT_Done_Glyph(copy);
    previous = glyph.Index;
    out.Bitmaps.push_back(std::move(rec));
  }
  const auto& b = out.Bitmaps;
  if (!b.empty()) {
    out.X1 = b[0].X;
    // The second glyph may start left of the first, and the last, such as a zero-width space, may
    // end left of the one before it, so two glyphs are compared at each end.
    if (b.size() > 1) out.X1 = std::min(out.X1, b[1].X);
    out.X2 = b.back().X + b.back().Width;
    if (b.size() > 1) out.X2 = std::max(out.X2, b[b.size() - 2].X + b[b.size() - 2].Width);
    out.Y1 = b[0].Y;
    out.Y2 = b[0].Y + b[0].Height;
    for (const auto& r : b) {
      out.Y1 = std::min(out.Y1, r.Y);
      out.Y2 = std::max(out.Y2, r.Y + r.Height);
    }
  }
  return out;
}

void TFreeTypeFont::SetName(const std::string& name) {
  fontId_ = manager_.OpenFace(name, 0);
  // Layout compares only the text and the anti-aliasing flag, so a change of font or size has to
  // drop the kept layout. If OpenFace throws, the old font and layout both remain.
  last_.reset();
}

void TFreeTypeFont::SetSize(int32_t size) {
  size_ = size;
  last_.reset();
}

// The reference is good until the next SetName, SetSize or Layout of another text.
const TStringBitMaps& TFreeTypeFont::Layout(const std::string& text) {
  if (!last_ || last_->Text != text || last_->AntiAliased != antiAliased_) {
    last_ = std::make_unique<TStringBitMaps>(manager_.LayOutText(fontId_, text, size_, antiAliased_));
  }
  return *last_;
}

int32_t TFreeTypeFont::MeasureWidth(const std::string& text) {
  const TStringBitMaps& m = Layout(text);
  return m.X2 - m.X1;
}

int32_t TFreeTypeFont::MeasureHeight(const std::string& text) {
  const TStringBitMaps& m = Layout(text);
  return m.Y2 - m.Y1;
}

void TFreeTypeFont::DrawString(int32_t x, int32_t y, const std::string& text) {
  const TStringBitMaps& m = Layout(text);
  const int32_t w = canvas_.GetWidth(), h = canvas_.GetHeight();
  for (const TGlyphBitmap& g : m.Bitmaps) {
    for (int32_t r = 0; r < g.Height; ++r) {
      // Computed in 64 bits so that a position near the int32 limits cannot overflow before it is
      // clipped.
      const int64_t py = int64_t{y} + g.Y + r;
      if (py < 0 || py >= h) continue;
      const uint8_t* row = g.Bits.data() + static_cast<size_t>(r) * g.Pitch;
      for (int32_t c = 0; c < g.Width; ++c) {
        const int64_t px = int64_t{x} + g.X + c;
        if (px < 0 || px >= w) continue;
        const auto ix = static_cast<int32_t>(px), iy = static_cast<int32_t>(py);
        if (!m.AntiAliased) {
          // Pixel 10 of a row, for example, is bit 5 of byte 1.
          if ((row[c / 8] >> (7 - c % 8)) & 1) canvas_.SetColor(ix, iy, Color);
          continue;
        }
        // Widens 8-bit coverage to 16 bits: 128 becomes 33023 and 255 becomes 65535, the value
        // that overwrites the pixel outright.
        const int32_t alpha = (row[c] + 1) * 256 - 1;
        const TFPColor p = canvas_.GetColor(ix, iy);
        if (alpha == 65535) {
          // A fully transparent pixel has no colour worth mixing in, so it takes the font colour
          // with the coverage as its alpha.
          canvas_.SetColor(ix, iy, Color);
        } else if (p.Alpha == 0) {
          canvas_.SetColor(ix, iy, {Color.Red, Color.Green, Color.Blue, static_cast<uint16_t>(alpha)});
        } else {
          // Over an opaque pixel pa is 1 and this is a plain weighted mean: white at coverage 128
          // over black gives 33023, and the alpha stays 65535.
          const double a = alpha / 65535.0, pa = p.Alpha / 65535.0;
          auto mix = [&](uint16_t font, uint16_t under) {
            return static_cast<uint16_t>(std::clamp(std::nearbyint(font * a + under * (1 - a) * pa), 0.0, 65535.0));
          };
          canvas_.SetColor(ix, iy,
                           {mix(Color.Red, p.Red), mix(Color.Green, p.Green), mix(Color.Blue, p.Blue),
                            static_cast<uint16_t>(std::clamp(std::nearbyint(alpha + (1 - a) * pa * 65535), 0.0,
                                                             65535.0))});
        }
      }
    }
  }
}

}  // namespace vexo

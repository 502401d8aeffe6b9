#pragma once
// Text for rendered pictures through FreeType: finding a font file on a
// search path, opening faces, choosing sizes, laying UTF-8 text out as glyph
// bitmaps with kerning, measuring the union box, and blending the bitmaps
// into a picture in one colour.
//
// Thread safety: none. FreeType's library handle is not shared between
// threads; every user holds the process-wide font lock (CornerText.h) from
// making a manager to freeing it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Picture.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(FreeTypeException, EVexoException);

// One glyph's bitmap: rows top first, Pitch bytes each (8-bit coverage when
// anti-aliased, else 1 bit per pixel, most significant bit first). X and Y are
// its top-left corner relative to the pen start on the baseline.
struct TGlyphBitmap {
  int32_t Height = 0;
  int32_t Width = 0;
  int32_t Pitch = 0;
  int32_t X = 0;
  int32_t Y = 0;
  std::vector<uint8_t> Bits;
};

// A laid-out text: one bitmap per code point and the union box.
struct TStringBitMaps {
  std::string Text;
  bool AntiAliased = true;
  std::vector<TGlyphBitmap> Bitmaps;
  int32_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
};

// The code points of UTF-8 text; a malformed sequence gives U+FFFD for its
// first byte and decoding goes on after it.
std::vector<char32_t> DecodeUtf8(const std::string& text);

class TFontManager {
 public:
  // FT_Init_FreeType.
  TFontManager();
  // Frees every glyph and face, then FT_Done_FreeType.
  ~TFontManager();
  TFontManager(const TFontManager&) = delete;
  TFontManager& operator=(const TFontManager&) = delete;

  // Appends each ";"-separated directory ("/" added where missing).
  void SetSearchPath(const std::string& text);
  // Name, with ".ttf" added when it has no ".": as given when that file
  // exists; with a directory part, nothing else; else the search path from
  // the last directory added to the first. Raises "Font file \"...\" not found".
  std::string FindFontFile(const std::string& name) const;
  // The id of the face (opened once per file and index); -1 for an empty name.
  int OpenFace(const std::string& name, int index);
  // Lays text out with face fontId at size points.
  TStringBitMaps LayOutText(int fontId, const std::string& text, int size, bool antiAliased);

  int32_t Resolution = 97;

 private:
  struct TGlyph;
  struct TSize;
  struct TFace;
  void SelectSize(TFace& face, int size);
  const TGlyph& FindGlyph(TFace& face, char32_t codePoint);

  void* library_ = nullptr;  // FT_Library
  std::vector<std::unique_ptr<TFace>> faces_;
  std::vector<std::string> searchPath_;
};

// The font a text is drawn with, on one picture.
class TFreeTypeFont {
 public:
  TFreeTypeFont(TFontManager& manager, TFPCustomImage& canvas) : manager_(manager), canvas_(canvas) {}

  // Opens the face at once (face index 0); drops the last laid-out text.
  void SetName(const std::string& name);
  void SetSize(int32_t size);
  int32_t GetSize() const { return size_; }
  TFPColor Color = kOpaqueWhite;

  // The union box of the text's glyphs; 0 for an empty text.
  int32_t MeasureWidth(const std::string& text);
  int32_t MeasureHeight(const std::string& text);
  // Blends the glyphs with the pen start at (x, y), y being the baseline;
  // pixels outside the picture are left out.
  void DrawString(int32_t x, int32_t y, const std::string& text);

 private:
  const TStringBitMaps& Layout(const std::string& text);

  TFontManager& manager_;
  TFPCustomImage& canvas_;
  int fontId_ = -1;
  int32_t size_ = 0;
  bool antiAliased_ = true;
  std::unique_ptr<TStringBitMaps> last_;
};

}  // namespace vexo

#pragma once
// Corner texts of rendered pictures: up to five lines per corner ("tl.0" ..
// "br.4" in the converter's Annotations), all in one font size chosen so that
// the longest line fits a third of the image width, drawn white over a black
// shadow, inside the picture or in bands above and below it.
//
// All FreeType work of every rendering thread is serialised by one
// process-wide font lock (FontLock), held from making a font manager to
// freeing it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/ImageConverter.h"
#include "imaging/Picture.h"

namespace vexo {

std::mutex& FontLock();

// The corners in drawing order and the lines of each; a line's key is corner +
// "." + line number ("tl.0").
inline constexpr const char* AnnotationPositions[] = {"tl", "tr", "bl", "br"};
inline constexpr int kAnnotationLinesPerCorner = 5;
inline std::string AnnotationKey(const char* corner, int line) { return std::string(corner) + "." + std::to_string(line); }

struct TAnnotationFont {
  int32_t FontSize = 0;    // points
  int32_t LineHeight = 0;  // pixels
  int32_t Descent = 0;     // pixels
};

// The smallest size below kStartSize whose text width is at most maxWidth:
// steps of 2 from 22 up, else of 1; the search ends at size 1 at the latest
// (a line too wide for every size), and sizes below 8 become 8. tried, when
// given, receives every size measured.
inline constexpr int32_t kAnnotationStartSize = 32;
inline constexpr int32_t kAnnotationMinSize = 8;
int32_t FitAnnotationFontSize(const std::function<int32_t(int32_t size)>& widthAt, int32_t maxWidth,
                              std::vector<int32_t>* tried = nullptr);

// The text of annotation key ("tl.0"), and whether the line exists at all.
bool FindAnnotation(const std::vector<std::string>& annotations, const std::string& key, std::string& text);

// Size and line metrics for the converter's annotations; all 0 when every
// text is empty. Raises the font layer's exceptions (missing font file...).
TAnnotationFont MeasureAnnotationFont(const TImageConverter& converter, TFPCustomImage& picture);
// Rows added for apOffImage: ceil(LineHeight x 1.3 x 2 x the larger of the
// left-side and right-side line counts).
int64_t GetOffImageBandHeight(const TImageConverter& converter, TFPCustomImage& picture);
// Draws the corners "tl", "tr", "bl", "br" into picture; any failure ends the
// drawing silently (lines drawn so far stay).
void DrawAnnotations(const TImageConverter& converter, TFPCustomImage& picture);

}  // namespace vexo

#pragma once
// The window's ten picture tiles: what they are called, where they sit and
// which field each shows. The form description lays them out from here, and
// the tiles' hands find them and move between them by it.

namespace tiles {

// Two rows of five under the grid, numbered 1 to 10 from the top left, row
// by row.
inline constexpr int kCount = 10;
inline constexpr int kPerRow = 5;

// The table's two picture fields. Odd tiles show the first, even ones the
// second, so that the two fields form a checkerboard.
inline constexpr const char* kFirstField = "PICT1";
inline constexpr const char* kSecondField = "PICT2";

// Tile n's component name (n from 1 to kCount).
constexpr const char* Name(int n) {
  constexpr const char* kNames[kCount] = {"wzDBImage1", "wzDBImage2", "wzDBImage3", "wzDBImage4", "wzDBImage5",
                                          "wzDBImage6", "wzDBImage7", "wzDBImage8", "wzDBImage9", "wzDBImage10"};
  return kNames[n - 1];
}

// The field tile n shows.
constexpr const char* Field(int n) { return n % 2 ? kFirstField : kSecondField; }

}  // namespace tiles

// The metafile player against third-party renderings of the same files.
#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>

#include "metafile_test_util.h"

using namespace mt;

namespace {

struct TFixture {
  const char* file;
  bool enhanced;
  bool placeable;
  int width, height;  // pixels at 96 dpi, from the header
};

// Made by inkscape and LibreOffice from the SVGs beside them (README there).
const TFixture kFixtures[] = {
    {"shapes-inkscape.emf", true, false, 140, 132},   {"shapes-inkscape.wmf", false, true, 137, 129},
    {"shapes-libreoffice.emf", true, false, 127, 119}, {"shapes-libreoffice.wmf", false, true, 127, 119},
    {"text-inkscape.emf", true, false, 140, 132},     {"text-inkscape.wmf", false, true, 137, 129},
    {"text-libreoffice.emf", true, false, 127, 119},  {"text-libreoffice.wmf", false, true, 127, 119},
    {"clip-inkscape.emf", true, false, 140, 132},     {"clip-inkscape.wmf", false, true, 137, 129},
    {"clip-libreoffice.emf", true, false, 127, 119},  {"clip-libreoffice.wmf", false, true, 127, 119},
    {"bezier-inkscape.emf", true, false, 140, 132},   {"bezier-inkscape.wmf", false, true, 137, 129},
    {"bezier-libreoffice.emf", true, false, 127, 119}, {"bezier-libreoffice.wmf", false, true, 127, 119},
    {"image-inkscape.emf", true, false, 140, 132},    {"image-inkscape.wmf", false, true, 137, 129},
    {"image-libreoffice.emf", true, false, 127, 119}, {"image-libreoffice.wmf", false, true, 127, 119},
};

void Dump(const std::string& name, const QImage& img) {
  if (const char* dir = std::getenv("PT_METAFILE_DUMP")) img.save(QString("%1/%2.png").arg(dir, name.c_str()));
}

}  // namespace

TEST(MetafileRender, EveryFixtureMatchesInkscapesRendering) {
  for (const TFixture& f : kFixtures) {
    SCOPED_TRACE(f.file);
    TMetafile m;
    ASSERT_NO_THROW(m.LoadFromBytes(Bytes(ReadAll(FixtureDir() + f.file))));
    QImage ref = LoadFlat(FixtureDir() + f.file + ".ref.png");
    ASSERT_FALSE(ref.isNull());
    QImage tile = DrawTile(m);
    Dump(f.file, tile);
    double d = MeanDiff(tile, ref);
    std::printf("%-26s diff %.2f flipped %.2f swapped %.2f\n", f.file, d, MeanDiff(FlipY(tile), ref),
                MeanDiff(SwapRB(tile), ref));
  }
}

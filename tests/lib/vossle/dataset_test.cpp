/*
 * Tests the DataSet. Each input row becomes a one-row sample, and loaders return views into the
 * stored lists after bounds checks. MeanAndStandardDeviation produces population figures that
 * Standardize applies. Normalize, Clip and ClipAndScale work on row L2 norms. Copy reshapes every
 * sample to the first sample's row length, and Shuffle permutes samples together with their labels
 * using a key made from the seed.
 */
#include "lib/vossle/dataset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/result.hpp"

namespace lib::vossle {
namespace {

using ::testing::ElementsAre;

// Rows {i, 10i}, so a value shows which row it came from after slicing or shuffling.
std::vector<Row> Numbered(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({static_cast<double>(i), static_cast<double>(10 * i)});
  return rows;
}

TEST(DataSet, EachRowBecomesASampleAndLoadersViewTheStoredLists) {
  // Samples and labels are both Numbered(5), so sample i's row equals label i.
  auto ds = NewDataSet(Numbered(5), Numbered(5));
  ASSERT_EQ(ds->Size(), 5);
  ASSERT_OK_AND_ASSIGN(auto batch, ds->LoadSampleBatch(2, 3));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0][0][0], 2);
  EXPECT_EQ(batch[2][0][0], 4);
  batch[0][0][1] = -1;  // a view, not a copy
  EXPECT_EQ(ds->Samples()[2][0][1], -1);
  ASSERT_OK_AND_ASSIGN(auto label, ds->LoadLabel(4));
  EXPECT_THAT(label, ElementsAre(4, 40));
  ASSERT_OK_AND_ASSIGN(auto sample, ds->LoadSample(0));
  EXPECT_THAT(sample[0], ElementsAre(0, 0));
}

TEST(DataSet, LoadersRefusePositionsOutside) {
  auto ds = NewDataSet(Numbered(5), Numbered(4));
  struct Case {
    const char* what;
    Result<int> r;
    const char* msg;
  };
  // Converts any loader Result to Result<int> so cases from different loaders fit in one table.
  auto drop = [](auto r) { return r.Failed() ? Result<int>(r.Err()) : Result<int>(0); };
  const Case cases[] = {
      {"batch past the end", drop(ds->LoadSampleBatch(3, 3)), "LoadSampleBatch: k + batchSize >= len(X)"},
      {"negative k", drop(ds->LoadSampleBatch(-1, 2)), "LoadSampleBatch: k + batchSize >= len(X)"},
      {"negative batch", drop(ds->LoadSampleBatch(2, -1)), "LoadSampleBatch: k + batchSize >= len(X)"},
      {"huge batch", drop(ds->LoadSampleBatch(1, INT64_MAX)), "LoadSampleBatch: k + batchSize >= len(X)"},
      {"label batch past the label rows", drop(ds->LoadLabelBatch(2, 3)), "LoadLabelBatch: k + batchSize >= len(X)"},
      {"sample at size", drop(ds->LoadSample(5)), "LoadSample: k >= len(X)"},
      {"negative sample", drop(ds->LoadSample(-1)), "LoadSample: k >= len(X)"},
      {"label at label count", drop(ds->LoadLabel(4)), "LoadLabel: k >= len(X)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.r.Failed()) << c.what;
    EXPECT_EQ(c.r.Err().Message(), c.msg) << c.what;
  }
  // Accepted despite the ">=" in the message: 2 + 3 equals the size 5, so the batch ends on the
  // last sample.
  EXPECT_TRUE(ds->LoadSampleBatch(2, 3).Ok());  // ends exactly at the last sample
  EXPECT_TRUE(ds->LoadLabelBatch(1, 3).Ok());
  // An empty batch at the very end is allowed.
  EXPECT_TRUE(ds->LoadSampleBatch(5, 0).Ok());
}

// Expected values from Python's statistics.fmean and statistics.pstdev.
TEST(DataSet, MeanStandardDeviationAndStandardizeMatchPopulationFigures) {
  auto ds = NewDataSet({{1.5, -2.0, 10.0}, {3.25, 0.0, 1e-3}, {-7.0, 4.5, 2.0}, {0.1, 0.2, 0.3}});
  ASSERT_OK_AND_ASSIGN(auto ms, ds->MeanAndStandardDeviation());
  const auto& [mean, sd] = ms;
  ASSERT_EQ(mean.size(), 1u);
  // The column means are averages over the 4 samples, e.g. (1.5 + 3.25 - 7 + 0.1) / 4 = -0.5375.
  const double wantMean[] = {-0.5375, 0.675, 3.07525};
  const double wantSd[] = {3.8944471687262623, 2.369994725732528, 4.070053769607965};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(mean[0][c], wantMean[c], 1e-15) << c;
    EXPECT_NEAR(sd[0][c], wantSd[c], 1e-14) << c;
  }
  ASSERT_TRUE(ds->Standardize(mean, sd).Ok());
  // Each value becomes (x - mean) / sd, e.g. (1.5 + 0.5375) / 3.8944... = 0.5232 for the first
  // cell.
  const double want[4][3] = {{0.5231808037766744, -1.1286944949521773, 1.7013902989952403},
                             {0.9725385493517322, -0.2848107604084934, -0.7553340014709726},
                             {-1.659413960445035, 1.613927642314796, -0.2641856989775273},
                             {0.1636946073166282, -0.20042238695412498, -0.6818705985467405}};
  for (int s = 0; s < 4; ++s)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(ds->Samples()[s][0][c], want[s][c], 1e-14) << s << "," << c;
}

TEST(DataSet, StandardizeRefusesShapesItCannotReadAndChangesNothing) {
  auto ds = NewDataSet({{1, 2}, {3, 4}});
  const Matrix ok = {{0, 1}};
  struct Case {
    const char* what;
    Matrix mean, sd;
    const char* msg;
  };
  const Case cases[] = {
      {"two rows", {{0, 1}, {0, 1}}, ok, "len(mean) or len(std) != len(X[0])"},
      {"no rows", ok, {}, "len(mean) or len(std) != len(X[0])"},
      {"short row", {{0}}, ok, "len(mean[0]) or len(std[0]) != len(X[0][0])"},
      {"long row", ok, {{1, 1, 1}}, "len(mean[0]) or len(std[0]) != len(X[0][0])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ds->Standardize(c.mean, c.sd).Message(), c.msg) << c.what;
  }
  // A later sample longer than the first would read past mean's rows.
  ds->Samples()[1][0].push_back(5);
  Error e = ds->Standardize(ok, ok);
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("sample 1 is not shaped like the first sample"));
  // The refusal leaves even the first sample unstandardized, so every shape is checked before
  // anything is written.
  EXPECT_THAT(ds->Samples()[0][0], ElementsAre(1, 2));
  // Uneven samples and an empty set make the statistics fail as well.
  EXPECT_TRUE(ds->MeanAndStandardDeviation().Failed());
  EXPECT_TRUE(NewDataSet({})->MeanAndStandardDeviation().Failed());
}

TEST(DataSet, RowOperations) {
  auto ds = NewDataSet({{0, 0}, {3, 4}, {0.6, 0.8}, {6, 8}});
  auto cp = ds->Copy();
  // A zero row stays zero; {3, 4} with norm 5 becomes {0.6, 0.8}.
  ds->Normalize();
  EXPECT_THAT(ds->Samples()[0][0], ElementsAre(0, 0));
  EXPECT_THAT(ds->Samples()[1][0], ElementsAre(0.6, 0.8));

  cp->Clip(5);  // norm 5 stays, norm 10 halves, norm 1 stays
  EXPECT_THAT(cp->Samples()[1][0], ElementsAre(3, 4));
  EXPECT_THAT(cp->Samples()[2][0], ElementsAre(0.6, 0.8));
  EXPECT_THAT(cp->Samples()[3][0], ElementsAre(3, 4));
  cp->ClipAndScale(2.5);  // clipped to norm 2.5, then scaled by 1/2.5
  EXPECT_THAT(cp->Samples()[1][0], ::testing::Pointwise(::testing::DoubleNear(1e-15), Row{0.6, 0.8}));
  // {0.6, 0.8} has norm 1 < 2.5, so clipping leaves it and scaling by 1/2.5 gives {0.24, 0.32}.
  EXPECT_THAT(cp->Samples()[2][0], ::testing::Pointwise(::testing::DoubleNear(1e-15), Row{0.24, 0.32}));

  Row r = {1, 1, 1, 1};
  // The norm is sqrt(1 + 1 + 1 + 1) = 2, and clipping to 1 halves each entry.
  EXPECT_EQ(L2Norm(r), 2);
  Clip(r, 1);
  EXPECT_THAT(r, ElementsAre(0.5, 0.5, 0.5, 0.5));
  // Clipping a row already within the bound changes nothing.
  Clip(r, 1);
  EXPECT_THAT(r, ElementsAre(0.5, 0.5, 0.5, 0.5));
}

TEST(DataSet, CopyIsDeepAndTakesTheFirstSampleShape) {
  // The first sample has length 2, so {3} is padded to {3, 0} and {4, 5, 6} is cut to {4, 5};
  // labels are reshaped the same way.
  auto ds = NewDataSet({{1, 2}, {3}, {4, 5, 6}}, {{7, 8}, {9}});
  auto cp = ds->Copy();
  ds->Samples()[0][0][0] = 100;
  ASSERT_EQ(cp->Size(), 3);
  EXPECT_THAT(cp->Samples()[0][0], ElementsAre(1, 2));
  EXPECT_THAT(cp->Samples()[1][0], ElementsAre(3, 0));
  EXPECT_THAT(cp->Samples()[2][0], ElementsAre(4, 5));
  EXPECT_THAT(cp->Labels()[1], ElementsAre(9, 0));
  EXPECT_TRUE(NewDataSet({})->Copy()->Labels().empty());
}

TEST(DataSet, ShuffleKeysOnTheSeedAndMovesSamplesWithTheirLabels) {
  // The expected bytes are a zigzag varint padded to 10 bytes: -1 zigzags to 1, and 64 zigzags to
  // 128, written as 0x80 0x01.
  EXPECT_THAT(SeedKey(0), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(SeedKey(-1), ElementsAre(1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(SeedKey(64), ElementsAre(0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(SeedKey(INT64_MIN), ElementsAre(0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01));

  auto a = NewDataSet(Numbered(20), Numbered(20));
  auto b = NewDataSet(Numbered(20), Numbered(20));
  // The same seed on equal data gives the same order, checked row by row below.
  a->Shuffle(42);
  b->Shuffle(42);
  bool moved = false;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a->Samples()[i][0], b->Samples()[i][0]);
    // Labels move with their samples, because Numbered makes each label equal to its sample's row.
    EXPECT_EQ(a->Samples()[i][0], a->Labels()[i]);
    moved |= a->Samples()[i][0][0] != i;
  }
  EXPECT_TRUE(moved);
  auto c = NewDataSet(Numbered(20));
  // A different seed produces a different order.
  c->Shuffle(43);
  bool differs = false;
  for (int i = 0; i < 20; ++i) differs |= c->Samples()[i][0] != a->Samples()[i][0];
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace lib::vossle

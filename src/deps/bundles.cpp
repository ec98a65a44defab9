/*
 * Builds the bundle descriptions that Installer::Ensure consumes. Both helper bundles come from
 * one shared archive through a common builder. Each lists its own program with an empty digest, so
 * CheckFolder only needs it to exist while Verify checks its signature. Each puts the sibling
 * program and its config into Skip, so the shared archive is not refused for holding them.
 */
#include "src/deps/bundles.h"

#include <chrono>
#include <utility>

namespace quillpost::deps {

namespace {

Bundle ferrow(std::string dir, const std::string& program, const std::string& other, std::string config_digest,
              const HelperDigests& digests, std::string trusted_pem) {
  Bundle b;
  b.Zip = "ferrow.zip";
  b.Dir = std::move(dir);
  // The program is covered by its signature, everything else by a digest.
  b.Files = {{program, ""}, {program + ".config", std::move(config_digest)}, {"NTwain.dll", digests.ntwain}};
  b.Skip = {other, other + ".config"};
  // Captures copies, because CheckFolder calls the closure long after this builder has returned.
  b.Verify = [program, trusted = std::move(trusted_pem)](const std::filesystem::path& folder) {
    return VerifySigned(folder / program, kMakerSubject, trusted);
  };
  return b;
}

}  // namespace

Bundle FerrowindBundle(const HelperDigests& digests, std::string trusted_pem) {
  return ferrow("ferrow", "Ferrowind.exe", "Ferrowind64.exe", digests.ferrowind_config, digests,
                std::move(trusted_pem));
}

Bundle Ferrowind64Bundle(const HelperDigests& digests, std::string trusted_pem) {
  Bundle b = ferrow("ferrow64", "Ferrowind64.exe", "Ferrowind.exe", digests.ferrowind64_config, digests,
                    std::move(trusted_pem));
  // Only this bundle sets RetryAfter; the others keep zero, which Ensure treats as no retry limit.
  b.RetryAfter = std::chrono::hours(6);
  return b;
}

Bundle TessBundle(const HelperDigests& digests) {
  Bundle b;
  b.Zip = "tess.zip";
  b.Dir = "tess";
  // Only data files, each with its digest: anything else the archive holds is simply not taken.
  b.SkipUnlisted = true;
  b.Files = {{"x64/tesseract41.dll", digests.tesseract},
             {"x64/leptonica-1.80.0.dll", digests.leptonica},
             {"tessdata/eng.traineddata", digests.eng},
             {"tessdata/osd.traineddata", digests.osd}};
  return b;
}

}  // namespace quillpost::deps

// A program that links libzem as another project would, through
// pkg-config zem and the one header it installs: it makes a volume in RAM
// and one in an image file, writes a file into a directory of each, reads
// it back (the file one from the image opened anew, read-only) and checks
// the volume. Exit status 0 when every step did what it should; else 1,
// with the step that failed on standard error.
//   zem_example IMAGE     (IMAGE must not exist yet)
#include <zem.h>

#include <cstdio>
#include <cstring>

namespace {

// Sectors of the volumes made here.
constexpr uint32_t ulSECTORS = 256;
// File numbers they are formatted for.
constexpr uint32_t ulMAX_FILES = 1000;
// Bytes of the file written: three sectors' payload and a part, so that
// its chain has links to follow.
constexpr uint16_t uiFILE_BYTES = 3 * ZEM_PAYLOAD_SIZE + 100;

// The RAM store's sectors, owned here as firmware would own its flash.
uint8_t aucRam[ulSECTORS * ZEM_SECTOR_SIZE];
// What the file holds, and what reading it back gives.
uint8_t aucWritten[uiFILE_BYTES];
uint8_t aucRead[uiFILE_BYTES];
// The check's tables: large, so held static, as firmware would hold them.
ZEMCheckWork stCheckWork;
// The RAM store and the volume on it, held static as the check's tables are;
// the volume's text ("Creating ZEM", "ready.") goes to standard output.
ZEMStore stZEMExampleStore;
ZEMVolume stZEMExampleVolume = {.pstStore = &stZEMExampleStore, .stPrint = {vZEMPrintToStream, nullptr}};

int iFail(const char* pcStep) {
  fprintf(stderr, "zem_example: %s\n", pcStep);
  return 1;
}

// /logs/boot.bin made on the mounted volume and filled with aucWritten;
// the root is current again afterwards.
uint16_t bWriteFile() {
  if (!bZEMMkDir(&stZEMExampleVolume, "logs") || !bZEMCdDir(&stZEMExampleVolume, "logs")) return 0;
  uint8_t ucHandle = ucZEMCreateFile(&stZEMExampleVolume, "boot.bin");
  if (ucHandle == ZEM_NO_HANDLE) return 0;
  vZEMWriteFile(&stZEMExampleVolume, ucHandle, aucWritten, uiFILE_BYTES);
  uint16_t bWhole = ulZEMFileLength(&stZEMExampleVolume, ucHandle) == uiFILE_BYTES;
  vZEMCloseFile(&stZEMExampleVolume, ucHandle);
  vZEMRootDir(&stZEMExampleVolume);
  return bWhole;
}

// 1 when /logs/boot.bin holds aucWritten, no more and no less.
uint16_t bReadsBack() {
  if (!bZEMCdDir(&stZEMExampleVolume, "logs")) return 0;
  uint8_t ucHandle = ucZEMOpenFile(&stZEMExampleVolume, "boot.bin");
  vZEMRootDir(&stZEMExampleVolume);
  if (ucHandle == ZEM_NO_HANDLE) return 0;
  memset(aucRead, 0, sizeof aucRead);
  uint16_t bLength = ulZEMFileLength(&stZEMExampleVolume, ucHandle) == uiFILE_BYTES;
  vZEMSeekBegin(&stZEMExampleVolume, ucHandle);  // an open file stands at its end, to append
  vZEMReadFile(&stZEMExampleVolume, ucHandle, aucRead, uiFILE_BYTES);
  vZEMCloseFile(&stZEMExampleVolume, ucHandle);
  return bLength && memcmp(aucRead, aucWritten, uiFILE_BYTES) == 0;
}

// 1 when the check finds the volume sound, with the root, /logs and the
// one file in it.
uint16_t bSound() {
  ZEMCheckResult stResult = stZEMCheckVolume(&stZEMExampleVolume, &stCheckWork, nullptr, ZEM_REPAIR_NONE);
  return stResult.ucVerdict == ZEM_CHECK_SOUND && stResult.ulProblems == 0 && stResult.ulFiles == 1 &&
         stResult.ulDirectories == 2;
}

int iRamVolume() {
  memset(aucRam, ZEM_ERASED, sizeof aucRam);
  if (!bZEMSimOpenRam(&stZEMExampleStore, aucRam, ulSECTORS)) return iFail("RAM store: not opened");
  vZEMCreateFS(&stZEMExampleVolume, &stZEMExampleStore, ulSECTORS, ulMAX_FILES);
  vZEMMountFS(&stZEMExampleVolume, &stZEMExampleStore);
  if (stZEMExampleVolume.ucZEMVolumeState != ZEM_VOL_OK) return iFail("RAM store: the volume made does not mount");
  if (!bWriteFile()) return iFail("RAM store: /logs/boot.bin not written whole");
  if (!bReadsBack()) return iFail("RAM store: /logs/boot.bin does not read back as written");
  if (!bSound()) return iFail("RAM store: the check does not find the volume sound");
  vZEMSimCloseMemory(&stZEMExampleStore);
  return 0;
}

int iFileVolume(const char* pcPath) {
  if (!bZEMSimCreateStore(&stZEMExampleStore, pcPath, ulSECTORS, nullptr)) return iFail("image file: not created");
  vZEMCreateFS(&stZEMExampleVolume, &stZEMExampleStore, ulSECTORS, ulMAX_FILES);
  if (!bZEMSimPublishStore(&stZEMExampleStore)) return iFail("image file: not published under its name");
  vZEMMountFS(&stZEMExampleVolume, &stZEMExampleStore);
  if (!bWriteFile()) return iFail("image file: /logs/boot.bin not written whole");
  vZEMSimCloseMemory(&stZEMExampleStore);

  if (!bZEMSimOpenFile(&stZEMExampleStore, pcPath, 1)) return iFail("image file: does not open again, read-only");
  vZEMMountFS(&stZEMExampleVolume, &stZEMExampleStore);
  if (stZEMExampleVolume.ucZEMVolumeState != ZEM_VOL_OK) return iFail("image file: does not mount again");
  if (!bReadsBack()) return iFail("image file: /logs/boot.bin does not read back as written");
  if (!bSound()) return iFail("image file: the check does not find the volume sound");
  if (stZEMSimStatus(&stZEMExampleStore).ullFileSize != uint64_t{ulSECTORS} * ZEM_SECTOR_SIZE)
    return iFail("image file: not the size it was made with");
  vZEMSimCloseMemory(&stZEMExampleStore);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return iFail("usage: zem_example IMAGE");
  vZEMSimStandardDescriptors();
  for (uint16_t k = 0; k < uiFILE_BYTES; ++k) aucWritten[k] = static_cast<uint8_t>(k * 7 + k / 256);
  int iStatus = iRamVolume();
  if (iStatus == 0) iStatus = iFileVolume(argv[1]);
  if (iStatus == 0)
    printf("libzem %s: made, written, read back and sound, in RAM and in a file\n", ZEM_LIBRARY_VERSION);
  return iStatus;
}

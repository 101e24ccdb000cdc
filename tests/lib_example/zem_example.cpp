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

int iFail(const char* pcStep) {
  fprintf(stderr, "zem_example: %s\n", pcStep);
  return 1;
}

// /logs/boot.bin made on the mounted volume and filled with aucWritten;
// the root is current again afterwards.
uint16_t bWriteFile() {
  if (!bZEMMkDir(&stZEMTheVolume, "logs") || !bZEMCdDir(&stZEMTheVolume, "logs")) return 0;
  uint8_t ucHandle = ucZEMCreateFile(&stZEMTheVolume, "boot.bin");
  if (ucHandle == ZEM_NO_HANDLE) return 0;
  vZEMWriteFile(&stZEMTheVolume, ucHandle, aucWritten, uiFILE_BYTES);
  uint16_t bWhole = ulZEMFileLength(&stZEMTheVolume, ucHandle) == uiFILE_BYTES;
  vZEMCloseFile(&stZEMTheVolume, ucHandle);
  vZEMRootDir(&stZEMTheVolume);
  return bWhole;
}

// 1 when /logs/boot.bin holds aucWritten, no more and no less.
uint16_t bReadsBack() {
  if (!bZEMCdDir(&stZEMTheVolume, "logs")) return 0;
  uint8_t ucHandle = ucZEMOpenFile(&stZEMTheVolume, "boot.bin");
  vZEMRootDir(&stZEMTheVolume);
  if (ucHandle == ZEM_NO_HANDLE) return 0;
  memset(aucRead, 0, sizeof aucRead);
  uint16_t bLength = ulZEMFileLength(&stZEMTheVolume, ucHandle) == uiFILE_BYTES;
  vZEMSeekBegin(&stZEMTheVolume, ucHandle);  // an open file stands at its end, to append
  vZEMReadFile(&stZEMTheVolume, ucHandle, aucRead, uiFILE_BYTES);
  vZEMCloseFile(&stZEMTheVolume, ucHandle);
  return bLength && memcmp(aucRead, aucWritten, uiFILE_BYTES) == 0;
}

// 1 when the check finds the volume sound, with the root, /logs and the
// one file in it.
uint16_t bSound() {
  ZEMCheckResult stResult = stZEMCheckVolume(&stZEMTheVolume, &stCheckWork, nullptr, ZEM_REPAIR_NONE);
  return stResult.ucVerdict == ZEM_CHECK_SOUND && stResult.ulProblems == 0 && stResult.ulFiles == 1 &&
         stResult.ulDirectories == 2;
}

int iRamVolume() {
  memset(aucRam, ZEM_ERASED, sizeof aucRam);
  if (!bZEMSimOpenRam(&stZEMTheStore, aucRam, ulSECTORS)) return iFail("RAM store: not opened");
  vZEMCreateFS(&stZEMTheVolume, &stZEMTheStore, ulSECTORS, ulMAX_FILES);
  vZEMMountFS(&stZEMTheVolume, &stZEMTheStore);
  if (stZEMTheVolume.ucZEMVolumeState != ZEM_VOL_OK) return iFail("RAM store: the volume made does not mount");
  if (!bWriteFile()) return iFail("RAM store: /logs/boot.bin not written whole");
  if (!bReadsBack()) return iFail("RAM store: /logs/boot.bin does not read back as written");
  if (!bSound()) return iFail("RAM store: the check does not find the volume sound");
  vZEMSimCloseMemory(&stZEMTheStore);
  return 0;
}

int iFileVolume(const char* pcPath) {
  if (!bZEMSimCreateStore(&stZEMTheStore, pcPath, ulSECTORS, nullptr)) return iFail("image file: not created");
  vZEMCreateFS(&stZEMTheVolume, &stZEMTheStore, ulSECTORS, ulMAX_FILES);
  if (!bZEMSimPublishStore(&stZEMTheStore)) return iFail("image file: not published under its name");
  vZEMMountFS(&stZEMTheVolume, &stZEMTheStore);
  if (!bWriteFile()) return iFail("image file: /logs/boot.bin not written whole");
  vZEMSimCloseMemory(&stZEMTheStore);

  if (!bZEMSimOpenFile(&stZEMTheStore, pcPath, 1)) return iFail("image file: does not open again, read-only");
  vZEMMountFS(&stZEMTheVolume, &stZEMTheStore);
  if (stZEMTheVolume.ucZEMVolumeState != ZEM_VOL_OK) return iFail("image file: does not mount again");
  if (!bReadsBack()) return iFail("image file: /logs/boot.bin does not read back as written");
  if (!bSound()) return iFail("image file: the check does not find the volume sound");
  if (stZEMSimStatus(&stZEMTheStore).ullFileSize != uint64_t{ulSECTORS} * ZEM_SECTOR_SIZE)
    return iFail("image file: not the size it was made with");
  vZEMSimCloseMemory(&stZEMTheStore);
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

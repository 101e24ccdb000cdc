// ZEM integrity check and repair.
//
// The check works on the volume passed in, on whatever store it has open
// (host file or RAM): it reads sector 0 itself and never relies on the
// volume's stZEMInfo. Like every file-system call it needs the volume
// started (vZEMInitFS or vZEMMountFS), since it looks at its open-file table: a file open there is judged by the length
// its slot holds, which close will write to its entry. It reads
// every sector once, then follows the FFN table and every chain from the
// root directory down, and reports what does not fit the on-media format,
// one line per finding:
//
//   problem: sector 41: /docs/a.txt: link to free sector 42
//   warning: sector 18: /abcdefghijklmnopq: another file of this name is in the directory
//   repaired: sector 41: /docs/a.txt: chain ends at sector 41
//
// The sector is where the finding lies (the sector that holds the bad link,
// the directory sector that holds a bad entry); then comes the path of the
// file or directory ("/" is the root), "descriptor" or "FFN table", or
// nothing for sectors that belong to no chain. A run of neighbouring
// sectors with the same finding is one line ("sectors 40..45: ...").
//
// Problems are departures from the format; warnings are legal but
// suspicious states (duplicate names, which the console itself makes when it
// cuts names longer than 17 bytes; a descriptor whose recorded sizes do not
// match the store). Warnings alone leave the verdict sound.
//
// Without repair the check never writes. With repair it mends only what can
// be mended without guessing, and reports each change on a "repaired:" line.
// The headers' evidence goes before one link: every file sector carries its
// file number and index, so when for one number the file sectors hold
// exactly one sector for each index from 0 to the last, and an entry of
// that number has a length that needs that many sectors, those headers
// prove the chain (check_proof.cpp). The walk follows the proof and repair
// sets the links by it, rewriting only ulNextSector: a link that skips
// sectors, goes back, or names a sector that changed places with another
// (of this file, another file, or a directory) is set to the sector the
// headers give. A proven sector's type, number and index are never
// rewritten, and a link a proof shows wrong names nothing, so a directory
// chain whose sector changed places with a file's finds it as the one
// sector on no chain, named by no link, with its index. Where two sectors
// claim one place, or a place is missing, nothing is proven and the rules
// below go by the links, as they always did:
//   - a bad link of a chain (outside the store, to a free sector, back into
//     itself, into another chain, to a sector of another type or file, or,
//     in a directory, to a sector whose index does not follow) is mended
//     when the headers prove where the chain goes on: the sector it names
//     gets back a lone damaged type byte (or, in a file, number) when its
//     other fields fit and no other link names it; else the link is set to
//     the one sector on no chain, named by no link, with the chain's type
//     (for a file, its number) and the next index. Otherwise the chain is
//     cut before the link, and a file's entry gets the length it holds;
//   - a sector of a file chain (or a first sector) that carries the chain's
//     type and number but a wrong index gets the index it has in the chain,
//     unless another sector on no chain claims that place (the link skipped
//     it); a directory's later sector whose index alone is off (named by
//     that link alone, slots that read as a directory's, a number that of
//     its slot 0's entry, no ".." in slot 0, and a next sector that fits)
//     gets its index back;
//   - an entry whose start sector begins no chain of its own (outside the
//     store, free, another chain's sector, a system or FFN sector, a sector
//     of another kind or number or a later index while the entry's own
//     chain lies elsewhere, or one the headers prove another file's) is
//     pointed at its chain when exactly one chain on no other chain begins
//     with a sector of its kind and number (for a directory, with a ".."
//     naming the directory that holds the entry); otherwise it is removed,
//     and its sectors are not touched by that: an entry never takes another
//     chain's sectors for its own kind;
//   - an entry and its first sector that disagree on the kind are mended
//     by the sector's content (a directory's first sector holds its ".."
//     in slot 0, a file's holds data); on the file number by the chain's
//     second sector, or by the FFN table when it handed out only one of
//     the two, or else in favour of the entry; a slot of an unknown
//     type whose start sector begins a chain gets that chain's kind;
//   - a file's length that does not fit its chain's sector count is set to
//     what the chain holds: see ulRepairLength in zem_check.cpp;
//   - a directory's missing or wrong ".." entry is written from the parent
//     through which the check reached it;
//   - an entry's first sector of a damaged type byte whose number, index 0
//     (and for a directory, ".." naming the entry's directory) fit gets the
//     entry's kind back; an entry that names a later sector of its chain is
//     pointed back at the chain's first sector when that lies unclaimed;
//   - what no entry reaches is recovered (check_recover.cpp): gathered into
//     chains by links, headers and indexes, relinked, given a number of
//     its own where its own is taken (one the FFN table never handed out,
//     for a number it did may be carried inside the piece), and entered in
//     /lost+found (made when missing) under its number, a directory with
//     its entries (and a ".." added, in a new sector when its slots are
//     full); then the tree is walked again. Only what holds no data is
//     erased: orphans whose payload is all 0xFF, free sectors that are not
//     all 0xFF, and sectors of no known type with an erased payload
//     (ZEM_REPAIR_DISCARD erases every orphan instead);
//   - a file or directory sector in an FFN table place is copied to a free
//     sector (where its chain finds it) before the table's header is set;
//     the table sector takes back the bits of the displaced one, or marks
//     every number it covers taken; a file sector equal byte for byte to
//     another of its number and index is a copy over another place, never
//     taken for the sector it replaced; a system, FFN or free type byte
//     where none can lie (see bStrayType) is a damaged one, and the sector
//     is kept as a file;
//   - file numbers in use but marked free get their FFN bits cleared;
//   - bytes that the format keeps at 0xFF or 0 (header filler, free slots,
//     the ends of system and directory payloads, an entry's reserved byte
//     and last name byte, a directory entry's length) are set so;
//   - descriptor fields that steer the volume are set from the layout found
//     on the media (system sector 0, FFN table at 1, the root after it);
//     FFN table headers are set from their places; the root directory's
//     first sector, known by its place, gets back its type (when its
//     payload still reads as slots), its file number 0 and its index 0.
// A store whose sector 0 holds no descriptor that formatting writes
// (bZEMIsVolume) is no ZEM volume to the check, and nothing is written to
// it. An image shorter than its descriptor says is a problem, and repair
// extends it with erased sectors. A volume whose root cannot be found is
// judged no further than its descriptor by the check alone; repair keeps
// what that place holds (copied to a free sector, where the chain it
// belongs to finds it), then moves the root's first sector back when it
// lies elsewhere (the one directory sector of number 0 and index 0 with
// slots and no ".."), or else makes the root anew and recovers what it
// held. A root's place that holds another directory's sector (a later
// one, or a first with its "..") while the root's first sector lies
// elsewhere is moved back the same way.
// It never removes a file that still has a readable chain of its own, and
// it changes nothing while a file is open in the open-file table. A repair
// that changed anything reloads the descriptor and restarts the free-sector
// cursor (vZEMLoadFS), as the next program start would; the current
// directory is left as it was.
//
// Measured (tests/test_check_headers.cpp): 300 seeded trials of each kind
// of damage on a 300-sector volume of 66 files in 4 directories (a header
// bit of a file or directory sector; a forward and a backward link in a
// file; two sectors of a file swapped; sectors of two files swapped; a
// directory sector, first or later, swapped with a file sector; a bit of a
// directory's later index): 0 files spliced, shorter, padded, moved or
// lost, 0 unclean second checks, out of 138,600 files looked for. Two
// directories' sectors that change places are beyond the headers: a
// directory's later sectors carry no number of the directory's own.
//
// Memory: fixed tables, all in the work record the caller supplies
// (ZEMCheckWork, below), for at most ZEM_CHECK_MAX_SECTORS sectors, an FFN
// table of at most ZEM_CHECK_MAX_FFN_SECTORS sectors and a nesting of at
// most ZEM_CHECK_MAX_DEPTH directories. A larger store, table or nesting is
// reported as not checkable instead of being overrun: the check stops
// there, no sector is freed, and only what was mended before it stopped
// (sector by sector, each change sound in itself) stays mended.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zem_defs.h"

// The mounted volume that the check judges, which the caller owns (zem.h).
struct ZEMVolume;

// Sectors the check's per-sector tables hold (a 128 MiB store).
constexpr uint32_t ZEM_CHECK_MAX_SECTORS = 0x40000;
// FFN table sectors the check holds in memory (503808 file numbers).
constexpr uint32_t ZEM_CHECK_MAX_FFN_SECTORS = 128;
// Directories nested in one another that the check follows: every
// directory has a sector of its own, so no store the tables hold nests
// deeper.
constexpr uint32_t ZEM_CHECK_MAX_DEPTH = ZEM_CHECK_MAX_SECTORS;

// ucVerdict of a check.
enum : uint8_t {
  ZEM_CHECK_SOUND = 0,    // no problem found (there may be warnings)
  ZEM_CHECK_PROBLEMS,     // at least one problem found (and maybe repaired)
  ZEM_CHECK_NOT_ZEM,      // no store, no sectors, or sector 0 is no system info sector
  ZEM_CHECK_UNCHECKABLE,  // larger than the check's tables: nothing judged or repaired
};

// What the check found a sector to be (ucZEMCheckSectorClass).
enum : uint8_t {
  ZEM_CLASS_SYSTEM = 0,
  ZEM_CLASS_FFN,
  ZEM_CLASS_DIRECTORY,
  ZEM_CLASS_FILE,
  ZEM_CLASS_FREE,
  ZEM_CLASS_DAMAGED,  // a problem lies in it, it is on no chain, or its type is unknown
  ZEM_CLASS_COUNT,
  ZEM_CLASS_NONE = 0xFF,  // not in the last check
};

// What one check found: its verdict, the counts of its finding lines and of
// what it changed, and the volume's make-up as it counted it.
struct ZEMCheckResult {
  uint8_t ucVerdict;     // ZEM_CHECK_*
  uint32_t ulProblems;   // problem lines
  uint32_t ulWarnings;   // warning lines
  uint32_t ulRepairs;    // changes written (repaired: lines)
  uint32_t ulSectors;    // sectors of the store
  uint32_t aulClass[ZEM_CLASS_COUNT];  // the store's sectors by ZEM_CLASS_*
  uint32_t ulFiles;      // files reached from the root
  uint32_t ulDirectories;  // directories reached, the root included
  uint32_t ulNumbers;    // file numbers the FFN table covers
  uint32_t ulNumbersFree;  // of them marked free (after repair, when repairing)
  uint32_t ulJoined;     // cut chains joined to the sector that continues them
  uint32_t ulRestored;   // damaged header fields restored, entries pointed back at their first sector
  uint32_t ulRecovered;  // chains no entry reached, entered in /lost+found
  uint32_t ulCut;        // chains cut before a bad link that nothing could mend
};

// bRepair of stZEMCheckVolume.
enum : uint16_t {
  ZEM_REPAIR_NONE = 0,     // only check
  ZEM_REPAIR_RECOVER = 1,  // mend, and keep orphans that hold data in /lost+found
  ZEM_REPAIR_DISCARD = 2,  // mend, and free orphans instead
};

/*--------------------------------------------------------------------------
 * The check's work record
 *------------------------------------------------------------------------*/

// The check's bounds and the records of its work tables, named apart from
// the caller's.
namespace zemcheck {

// Bytes of a path in a finding line; a longer one is cut.
constexpr uint32_t PATH_MAX_LENGTH = 1024;
// Pieces of orphan chains that one repair enters in /lost+found.
constexpr uint32_t MAX_PIECES = 2048;
// Searches for the chain of an entry whose start sector is bad; each costs
// a pass over the tables (no reads), so a store full of them stays linear.
constexpr uint32_t MAX_CHAIN_SEARCHES = 64;
// Slots of the table of names seen in the directory in hand (a power of
// two, kept at most half full).
constexpr uint32_t NAME_SLOTS = 8192;

// Runs of neighbouring sectors with one finding: which finding.
enum : uint8_t { RUN_UNKNOWN, RUN_UNERASED, RUN_ORPHAN, RUN_ERASED, RUN_COUNT };

// What one check was asked and what it has found so far.
struct CheckRun {
  FILE* pOut;
  bool bRepair;
  bool bRecover;       // repairing, and orphans with data go to /lost+found
  bool bOrphansLeft;   // more orphan chains than one repair gathers: the rest are kept for the next
  uint32_t ulSectors;  // sectors of the store
  uint32_t ulRoot;     // the root directory's first sector
  uint32_t ulTables;   // FFN table sectors, at sectors 1..ulTables
  ZEMCheckResult stResult;
};

// A run of neighbouring sectors with the same finding, not yet reported.
struct SectorRun {
  uint32_t ulFirst;
  uint32_t ulLast;
  uint8_t ucByte;  // the type byte of the run's first sector
  bool bOpen;
};

// A piece of an orphan chain that recovery gathered.
struct Piece {
  uint32_t ulFirst;  // its first sector
  uint32_t ulSectors;
  uint32_t ulNumber;      // the number its first sector carried
  uint32_t ulFirstIndex;  // the index its first sector carried
  uint32_t ulNewNumber;   // the number it is entered with
  uint8_t ucType;
  bool bData;        // a sector of it holds data
  bool bReferenced;  // an entry of another piece (a directory) names it
};

// An entry pointed at its chain, so that the walk down into directories
// takes the same start whether or not the entry was written.
struct Repointed {
  uint32_t ulDirSector;
  uint8_t ucSlot;
  uint32_t ulStart;
};

// A directory of the tree walk's stack.
struct DirFrame {
  uint32_t ulStart;        // first sector
  uint32_t ulNumber;       // what its subdirectories' ".." carry; ZEM_NONE in the root
  uint32_t ulParentStart;  // what its own ".." must name; ZEM_NONE for the root
  uint32_t ulParentNumber;
  uint32_t ulSectors;      // sectors of its chain that the check accepted
  uint32_t ulResume;       // where the search for subdirectories goes on
  uint32_t ulResumeIndex;  // the place of ulResume in the chain
  uint32_t ulPathLength;   // acPath's length while it is the directory in hand
  uint8_t ucResumeSlot;
  bool bScanned;     // its entries were checked
  bool bParentLink;  // its ".." was found
};

}  // namespace zemcheck

// Everything one check works in: the tables over the store's sectors, the
// kept FFN table, the tree walk's stack, and the last check's classes. It
// is large (about 17 MiB at ZEM_CHECK_MAX_SECTORS) and fixed, so a program
// holds it static, one per check that may run at the same time; a record
// that no check has used yet must be zero, as a static one is. Only the
// check reads and writes its fields, but for bRecords, which the caller
// sets.
struct ZEMCheckWork {
  // When set, finding lines are records for tools instead, five fields
  // apart by tabs: kind, first sector, last sector (both -1 for a finding
  // about no sector), what (a path, "descriptor", "FFN table"; empty for
  // none), text. Lines that say why a store is no volume or not checkable
  // keep their form. The check leaves it as the caller set it.
  uint16_t bRecords;
  // The volume of the check in hand, or of the last one.
  ZEMVolume* pstVol;
  zemcheck::CheckRun stRun;
  // The sector's class (ZEM_CLASS_*) in the low bits, and flags.
  uint8_t aucState[ZEM_CHECK_MAX_SECTORS];
  // First sector of the chain that holds the sector; ZEM_NONE: on no chain yet.
  uint32_t aulOwner[ZEM_CHECK_MAX_SECTORS];
  // The file number of a file or directory sector with index 0, a chain's
  // first sector as found; ZEM_NONE for every other sector.
  uint32_t aulFirstOf[ZEM_CHECK_MAX_SECTORS];
  // Sectors the tables describe: those of the last check, 0 while a pass
  // has not yet read them all.
  uint32_t ulCheckedSectors;
  // The header fields of every sector as phase 1 read them, and how many
  // file or directory sectors link to each (counted up to NAMED_MANY, links
  // that a proof shows wrong not counted): what joins and recovery go by.
  uint8_t aucTypeOf[ZEM_CHECK_MAX_SECTORS];
  uint32_t aulIndexOf[ZEM_CHECK_MAX_SECTORS];
  uint32_t aulNumberOf[ZEM_CHECK_MAX_SECTORS];
  uint32_t aulNextOf[ZEM_CHECK_MAX_SECTORS];
  uint8_t aucNamed[ZEM_CHECK_MAX_SECTORS];
  // The FFN table as found (headers mended when repairing); written back at
  // the end where a bit or a header changed.
  ZEMSector astFFN[ZEM_CHECK_MAX_FFN_SECTORS];
  bool abFFNChanged[ZEM_CHECK_MAX_FFN_SECTORS];
  // One bit per file number that the table covers: seen in use.
  uint8_t aucInUse[ZEM_CHECK_MAX_FFN_SECTORS * ZEM_PAYLOAD_SIZE];

  // Finding lines: the runs not yet reported, the current directory's path
  // ("" for the root) and the path of the entry in hand.
  zemcheck::SectorRun astRuns[zemcheck::RUN_COUNT];
  char acPath[zemcheck::PATH_MAX_LENGTH];
  uint32_t ulPathLength;
  char acEntryPath[zemcheck::PATH_MAX_LENGTH];

  // Proofs: the file sectors of the store, ordered by file number, then
  // index, then sector (the sectors of one number lie side by side, in
  // chain order), and one bit per sector on a chain its headers prove.
  uint32_t aulByNumber[ZEM_CHECK_MAX_SECTORS];
  uint32_t ulByNumber;
  uint8_t aucProven[ZEM_CHECK_MAX_SECTORS / 8];

  // Recovery: continuation searches spent, the pieces gathered, the next
  // sector of a piece (ZEM_NONE after its last), and one bit per sector
  // that an orphan sector links to as its successor.
  uint32_t ulJoinSearches;
  zemcheck::Piece astPieces[zemcheck::MAX_PIECES];
  uint32_t ulPieces;
  uint32_t aulPieceNext[ZEM_CHECK_MAX_SECTORS];
  uint8_t aucHasPred[ZEM_CHECK_MAX_SECTORS / 8];

  // The tree walk: names seen in the directory in hand (by hash, a slot
  // used when its generation is the current one), the searches spent, the
  // entries pointed at their chains, and the stack of directories.
  uint64_t aullNameHash[zemcheck::NAME_SLOTS];
  uint32_t aulNameGeneration[zemcheck::NAME_SLOTS];
  uint32_t ulNameGeneration;
  uint32_t ulNamesHeld;
  bool bNamesFull;  // the directory in hand has more names than the table holds
  uint32_t ulPlaceSearches;
  uint32_t ulChainSearches;
  zemcheck::Repointed astRepointed[zemcheck::MAX_CHAIN_SEARCHES];
  uint32_t ulRepointed;
  zemcheck::DirFrame astStack[ZEM_CHECK_MAX_DEPTH];
  uint32_t ulDepth;
};

// Check the volume *pstVol, started, on its open store, in the work record
// *pstWork; with bRepair (ZEM_REPAIR_*), also mend it. pOut receives the
// finding lines; a null pOut keeps the check silent.
ZEMCheckResult stZEMCheckVolume(ZEMVolume* pstVol, ZEMCheckWork* pstWork, FILE* pOut, uint16_t bRepair);

// The class that the last check in *pstWork, of *pstVol, gave a sector;
// ZEM_CLASS_NONE for a sector it did not see, or when it checked another
// volume.
uint8_t ucZEMCheckSectorClass(const ZEMVolume* pstVol, const ZEMCheckWork* pstWork, uint32_t ulSector);

// The check's own tables of the header fields it read, one entry per
// sector, for a program that writes every sector's fields after a check:
// each field is read where it lies, with no header put together per
// sector.
struct ZEMCheckHeaderFields {
  const uint8_t* pucType;
  const uint32_t* pulFileNumber;
  const uint32_t* pulIndex;
  const uint32_t* pulNextSector;
};

// The header fields of the sectors the last check in *pstWork, of
// *pstVol, read, in
// *pstFields: valid for sectors 0 to the count given less one, until the
// next check in *pstWork. 0 when that check saw no sector or checked
// another volume.
uint32_t ulZEMCheckHeaderFields(const ZEMVolume* pstVol, const ZEMCheckWork* pstWork, ZEMCheckHeaderFields* pstFields);

#pragma once
// Mounts the radiation exposure page "rem" below the PACS page for every session the
// PACS page admits (full read access or an access rule).
namespace vexo {

void RegisterPacsRemPage();

}  // namespace vexo

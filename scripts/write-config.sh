#!/usr/bin/env bash
# Writes the configuration run.sh starts the server with (work-folder/vexoserver.cfg)
# on the first run, and brings one written by an older run.sh up to date: keys it
# lacks are added, values already there are left as they are.
# Usage: write-config.sh <work folder>
set -euo pipefail
work="${1:?usage: write-config.sh <work folder>}"
config="$work/vexoserver.cfg"
if [[ ! -f "$config" ]]; then
  cat >"$config" <<CFG
<?xml version="1.0" encoding="UTF-8"?>
<CONFIG DataDir="$work/data" LoggingType="file">
  <DB Host="" Database="$work/data/vexoserver.fdb"/>
  <Storage>
    <File Path="$work/storage/"/>
  </Storage>
  <Dicom AETitle="VEXO">
    <Server0 Bind="0.0.0.0" Port="11112"/>
  </Dicom>
  <Web SessionTimeoutDelta="1800">
    <Server0 Bind="0.0.0.0" Port="8080"/>
  </Web>
  <HL7 Enabled="true" Bind="0.0.0.0" Port="2575"/>
</CONFIG>
CFG
  chmod 600 "$config"
fi
# A configuration written by an older run.sh gets the web instance too.
if ! grep -q "<Web" "$config"; then
  sed -i 's|</CONFIG>|  <Web>\n    <Server0 Bind="0.0.0.0" Port="8080"/>\n  </Web>\n</CONFIG>|' "$config"
fi
# Viewers such as OHIF send nothing while an image is read: a session of half an
# hour instead of the program's default minute.
if ! grep -q "SessionTimeoutDelta=" "$config"; then
  sed -i 's|<Web\([ />]\)|<Web SessionTimeoutDelta="1800"\1|' "$config"
fi
# A configuration written by an older run.sh gets the HL7 listener too.
if ! grep -q "<HL7" "$config"; then
  sed -i 's|</CONFIG>|  <HL7 Enabled="true" Bind="0.0.0.0" Port="2575"/>\n</CONFIG>|' "$config"
fi

#pragma once
// An isql-fb script that fills the PACS tables with generated studies, for the
// query plan test and the query benchmark: patient k has studies 2k and 2k+1, each
// study seriesPerStudy series (modalities CT, MR, US, CR in turn) of
// instancesPerSeries instances. Names, dates and numbers vary with the study number,
// and index statistics are recomputed at the end so that the optimizer sees the data
// (unless statistics is false: then they stay as a new database has them).
#include <string>

#include "base/StrUtils.h"

namespace vexo::dbtest {

// The counting triggers are switched off during a fill (a single statement that
// updates the same counter rows thousands of times is slow) and the counters are
// computed afterwards.
inline constexpr const char* kCountersOff = R"(ALTER TRIGGER IncInstanceCount INACTIVE;
ALTER TRIGGER IncSeriesCount INACTIVE;
ALTER TRIGGER IncStudyCount INACTIVE;
COMMIT;
)";
inline constexpr const char* kCountersOn = R"(UPDATE DICOMSERIES se SET DCM201209 = (SELECT COUNT(*) FROM DICOMINSTAN i WHERE i.DCM20000E = se.DCM20000E);
UPDATE STUDY st SET DCM201206 = (SELECT COUNT(*) FROM DICOMSERIES se WHERE se.DCM20000D = st.DCM20000D),
  DCM201208 = (SELECT COALESCE(SUM(se.DCM201209), 0) FROM DICOMSERIES se WHERE se.DCM20000D = st.DCM20000D);
UPDATE PATIENTS p SET DCM201200 = (SELECT COUNT(*) FROM STUDY st WHERE st.SERVERPATID = p.ID),
  DCM201202 = (SELECT COALESCE(SUM(st.DCM201206), 0) FROM STUDY st WHERE st.SERVERPATID = p.ID),
  DCM201204 = (SELECT COALESCE(SUM(st.DCM201208), 0) FROM STUDY st WHERE st.SERVERPATID = p.ID);
ALTER TRIGGER IncInstanceCount ACTIVE;
ALTER TRIGGER IncSeriesCount ACTIVE;
ALTER TRIGGER IncStudyCount ACTIVE;
COMMIT;
)";

inline std::string PacsFillScript(int studies, int seriesPerStudy, int instancesPerSeries, bool statistics = true) {
  return Format(R"(%sSET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 0;
  DECLARE s INTEGER;
  DECLARE k INTEGER;
  DECLARE pid VARCHAR(40);
  DECLARE suid VARCHAR(68);
  DECLARE seuid VARCHAR(68);
BEGIN
  WHILE (i < %d) DO
  BEGIN
    pid = 'SP' || (i / 2);
    IF (MOD(i, 2) = 0) THEN
    BEGIN
      INSERT INTO PATIENTS (ID, DCM100010, DCM100020) VALUES (:pid,
        'NAME' || LPAD(MOD(:i * 7919, 100000), 5, '0') || '^GIVEN' || MOD(:i, 97), 'PID' || (:i / 2));
      INSERT INTO PATIENTIDMAP (ID, SERVERPATID, DICOMHL7PATIENTID) VALUES ('M' || (:i / 2), :pid, 'PID' || (:i / 2));
    END
    suid = '1.2.826.0.1.3680043.10.' || i;
    INSERT INTO STUDY (ID, SERVERPATID, DCM20000D, DCM080020, DCM080050, DCM100020, DCM081030)
      VALUES ('ST' || :i, :pid, :suid, DATEADD(MOD(:i * 37, 3650) DAY TO TIMESTAMP '2015-01-01 00:00:00'),
              'ACC' || :i, 'PID' || (:i / 2), 'STUDY ' || :i);
    s = 0;
    WHILE (s < %d) DO
    BEGIN
      seuid = suid || '.' || s;
      INSERT INTO DICOMSERIES (ID, DCM20000D, DCM20000E, DCM080060, DCM080021, DCM200011, URLPATH, PREVIEW)
        VALUES ('SE' || :i || '_' || :s, :suid, :seuid,
                DECODE(MOD(:i + :s, 4), 0, 'CT', 1, 'MR', 2, 'US', 'CR'),
                DATEADD(MOD(:i * 37, 3650) DAY TO TIMESTAMP '2015-01-01 00:00:00'), :s + 1,
                '/data/' || :i || '/' || :s || '/', 'preview.jpg');
      k = 0;
      WHILE (k < %d) DO
      BEGIN
        INSERT INTO DICOMINSTAN (ID, DCM20000E, DCM080018, DCM080016, DCM200013, FILENAME)
          VALUES ('I' || :i || '_' || :s || '_' || :k, :seuid, :seuid || '.' || :k, '1.2.840.10008.5.1.4.1.1.2', :k + 1,
                  :k || '.dcm');
        k = k + 1;
      END
      s = s + 1;
    END
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
%s%s)",
                kCountersOff, studies, seriesPerStudy, instancesPerSeries, kCountersOn,
                statistics ? "EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY;\nCOMMIT;\n" : "");
}

// One patient filed under many identifiers (as when every stored object carried the
// same Other Patient IDs): patient SP0 with identifiers PID0, OTHER1 .. OTHER<n-1> in
// the identifier map and the given number of studies, one CT series of one instance
// each. Index statistics are recomputed at the end.
inline std::string ManyIdentifiersFillScript(int identifiers, int studies) {
  return Format(R"(%sSET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE suid VARCHAR(68);
BEGIN
  INSERT INTO PATIENTS (ID, DCM100010, DCM100020) VALUES ('SP0', 'MANY^IDS', 'PID0');
  INSERT INTO PATIENTIDMAP (ID, SERVERPATID, DICOMHL7PATIENTID) VALUES ('M0', 'SP0', 'PID0');
  WHILE (i < %d) DO
  BEGIN
    INSERT INTO PATIENTIDMAP (ID, SERVERPATID, DICOMHL7PATIENTID, DICOMHL7ISSUER)
      VALUES ('M' || :i, 'SP0', 'OTHER' || :i, 'ISSUER' || MOD(:i, 3));
    i = i + 1;
  END
  i = 0;
  WHILE (i < %d) DO
  BEGIN
    suid = '1.2.826.0.1.3680043.11.' || i;
    INSERT INTO STUDY (ID, SERVERPATID, DCM20000D, DCM080020, DCM080050, DCM100020, DCM081030)
      VALUES ('ST' || :i, 'SP0', :suid, DATEADD(MOD(:i * 37, 3650) DAY TO TIMESTAMP '2015-01-01 00:00:00'),
              'ACC' || :i, 'PID0', 'STUDY ' || :i);
    INSERT INTO DICOMSERIES (ID, DCM20000D, DCM20000E, DCM080060, DCM200011, URLPATH, PREVIEW)
      VALUES ('SE' || :i, :suid, :suid || '.1', 'CT', 1, '/data/' || :i || '/', 'preview.jpg');
    INSERT INTO DICOMINSTAN (ID, DCM20000E, DCM080018, DCM080016, DCM200013, FILENAME)
      VALUES ('I' || :i, :suid || '.1', :suid || '.1.1', '1.2.840.10008.5.1.4.1.1.2', 1, '1.dcm');
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
%sEXECUTE PROCEDURE MAINTENANCE_SELECTIVITY;
COMMIT;
)",
                kCountersOff, identifiers, studies, kCountersOn);
}

}  // namespace vexo::dbtest

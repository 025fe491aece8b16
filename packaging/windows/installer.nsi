; The Windows installer of one architecture:
;   makensis -DARCH=<x64|x86> -DSTAGE=<folder with upk.exe [and software-update.exe] of that architecture>
;     -DVERSION_NSH=<version.nsh of the cross build> -DOUTFILE=<setup.exe> -DICON=<.ico>
; scripts/package.sh passes them. With software-update.exe in STAGE the installer also
; gives the window a Start-menu entry and opens .upk files with it. The x64 installer is a
; 64-bit program for 64-bit Windows; the x86 one is for 32-bit Windows and, on a 64-bit
; Windows, names the x64 installer instead of installing a second copy beside it.
Unicode true
!if "${ARCH}" == "x64"
  Target amd64-unicode
!else if "${ARCH}" == "x86"
  Target x86-unicode
!else
  !error "ARCH is x64 or x86"
!endif
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "${VERSION_NSH}"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!if /FileExists "${STAGE}\software-update.exe"
  !define WITH_WINDOW
!endif

!define PRODUCT "Software Update"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SoftwareUpdate"
!define PROGID "SoftwareUpdate.UpdateFile"
!define MENU "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
!if "${ARCH}" == "x64"
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "The Software Update developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext all
!if "${ARCH}" == "x86"
  ${If} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK \
      "This installer is for 32-bit Windows. On this 64-bit Windows, run software-update-${VERSION}-x64-setup.exe." \
      /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!endif
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${STAGE}\upk.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${MENU}"
  ; upk is a console program: its entry opens a command prompt in the program folder.
  CreateShortcut "${MENU}\upk Command Prompt.lnk" "$SYSDIR\cmd.exe" '/k "cd /d "$INSTDIR" && upk --help"' \
    "$SYSDIR\cmd.exe" 0 SW_SHOWNORMAL "" "upk: update instruments from the command line"
  CreateShortcut "${MENU}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

!ifdef WITH_WINDOW
  File "${STAGE}\software-update.exe"
  CreateShortcut "${MENU}\${PRODUCT}.lnk" "$INSTDIR\software-update.exe" "" "$INSTDIR\software-update.exe" 0 \
    SW_SHOWNORMAL "" "Write new software into an instrument over a serial line"

  ; Update files open in the window; a program that owned .upk before stays among the choices.
  WriteRegStr HKLM "Software\Classes\${PROGID}" "" "Instrument update file"
  WriteRegStr HKLM "Software\Classes\${PROGID}\DefaultIcon" "" '"$INSTDIR\software-update.exe",0'
  WriteRegStr HKLM "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\software-update.exe" "%1"'
  WriteRegStr HKLM "Software\Classes\.upk" "" "${PROGID}"
  WriteRegStr HKLM "Software\Classes\.upk" "Content Type" "application/x-upk"
  WriteRegStr HKLM "Software\Classes\.upk\OpenWithProgids" "${PROGID}" ""
  WriteRegStr HKLM "Software\Classes\Applications\software-update.exe\SupportedTypes" ".upk" ""
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\software-update.exe" "" \
    "$INSTDIR\software-update.exe"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
!endif

  ; The entry in the system's list of programs.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Software Update developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
!ifdef WITH_WINDOW
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\software-update.exe",0'
!else
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\uninstall.exe",0'
!endif
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\upk.exe"
  Delete "$INSTDIR\software-update.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "${MENU}\${PRODUCT}.lnk"
  Delete "${MENU}\upk Command Prompt.lnk"
  Delete "${MENU}\Uninstall ${PRODUCT}.lnk"
  RMDir "${MENU}"

  ; .upk keeps another program's claim; only ours is taken back.
  ReadRegStr $0 HKLM "Software\Classes\.upk" ""
  ${If} $0 == "${PROGID}"
    DeleteRegValue HKLM "Software\Classes\.upk" ""
    DeleteRegValue HKLM "Software\Classes\.upk" "Content Type"
  ${EndIf}
  DeleteRegValue HKLM "Software\Classes\.upk\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty HKLM "Software\Classes\.upk\OpenWithProgids"
  DeleteRegKey /ifempty HKLM "Software\Classes\.upk"
  DeleteRegKey HKLM "Software\Classes\${PROGID}"
  DeleteRegKey HKLM "Software\Classes\Applications\software-update.exe"
  DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\software-update.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

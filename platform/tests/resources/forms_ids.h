// Ids of the resource readers' fixture (forms.rc), as a module's resource header names them; the
// tests include it too.
#pragma once

#define IDD_OPTIONS 401
#define IDD_CLASSIC 402
#define IDR_MAINMENU 50
#define IDR_CONTEXT 51
#define IDB_PRINTER 214
#define IDB_TOOLBAR 218
#define IDB_MONO 601
#define IDB_PHOTO 602
#define IDB_GLASS 603
#define IDI_STATUS 400

#define IDC_POPUP 1001
#define IDC_POLL_GROUP 1002
#define IDC_POLL_ALWAYS 1003
#define IDC_POLL_NEVER 1004
#define IDC_TOPMOST 1005
#define IDC_NAME 1006
#define IDC_PORTS 1007
#define IDC_JOBS 1008
#define IDC_SCROLL 1009
#define IDC_ICON 1010
#define IDC_TABS 1011
#define IDC_LEVEL 1012
#define IDC_LEVEL_SPIN 1013
#define IDC_CAPTION 1014

#define IDM_PAUSE 100
#define IDM_RESUME 101
#define IDM_CANCEL 103
#define IDM_OPTIONS 120
#define IDM_PORT 134
#define IDM_HELP 130
#define IDM_ABOUT 133
#define IDM_NEXT_PANE 9010
#define IDM_PREV_PANE 9011

// Identifiers of the program's resources. No code reads them; they describe
// the executable to the shell and to the user.
#ifndef VELMOR_RESOURCE_H
#define VELMOR_RESOURCE_H

#define IDS_APP_TITLE 103
#define IDI_VELMOR 107
#define IDC_VELMOR 109

#endif

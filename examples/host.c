/* A host that loads orvanel at run time, as R, Python or any plugin host would, and
 * decodes the three worked examples: a homogeneous chain, an annotated chain and the
 * same annotated chain with a restart.
 *
 *   host [path/to/liborvanel.so, or orvanel.dll on Windows]
 */
#include <stdio.h>
#include <stdlib.h>

#include "orvanel.h"

/* The platform's dynamic loader: open a library, look a name up, report why not. */
#if defined(_WIN32)
#include <windows.h>
#define DEFAULT_LIBRARY "orvanel.dll"
typedef HMODULE library_t;
static library_t open_library(const char *path) { return LoadLibraryA(path); }
static void *find_symbol(library_t library, const char *name) { return (void *)GetProcAddress(library, name); }
static void close_library(library_t library) { FreeLibrary(library); }
static const char *load_error(void) {
  /* Static so that the text outlives the return; the next call overwrites it. */
  static char message[32];
  snprintf(message, sizeof message, "error %lu", (unsigned long)GetLastError());
  return message;
}
#else
#include <dlfcn.h>
#define DEFAULT_LIBRARY "liborvanel.so"
typedef void *library_t;
/* RTLD_NOW resolves the library's undefined symbols here, so a missing dependency fails at load
   and not in the middle of a call. */
static library_t open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *find_symbol(library_t library, const char *name) { return dlsym(library, name); }
static void close_library(library_t library) { dlclose(library); }
/* dlerror clears the pending error as it reports it, so read it once per failure. */
static const char *load_error(void) { return dlerror(); }
#endif

/* Lookup yields a bare void *, so the compiler cannot check these types against the library: each
   must match its driver's declaration in orvanel.h, argument for argument. */
typedef void (*forward_fn)(double *, double *, double *, int *, int *, double *);
typedef void (*backward_fn)(double *, double *, int *, int *, double *, double *);
typedef void (*forward_annot_fn)(double *, double *, double *, int *, int *, int *, int *, double *);
typedef void (*backward_annot_fn)(double *, double *, int *, int *, int *, int *, double *, double *);
typedef void (*forward_restart_fn)(double *, double *, double *, int *, int *, int *, int *, int *,
                                   double *);
typedef void (*backward_restart_fn)(double *, double *, double *, int *, int *, int *, int *, int *,
                                    double *, double *);

/* Set by main before the first call of symbol, which reads it. */
static library_t library;

/* Ends the process when the name is absent, so callers can cast and call the result without a null
   test. */
static void *symbol(const char *name) {
  void *address = find_symbol(library, name);
  if (address == NULL) {
    fprintf(stderr, "host: %s is missing from the library: %s\n", name, load_error());
    exit(1);
  }
  return address;
}

/* Prints a column-major T x K host array, one step per line. */
static void print_table(const char *title, const double *matrix, int T, int K) {
  printf("  %s\n    step", title);
  for (int k = 0; k < K; ++k) printf("   state %d", k);
  printf("\n");
  for (int t = 0; t < T; ++t) {
    printf("    %4d", t);
    /* Column-major: with T = 3, step 1 of state 1 is at 1 + 1 * 3 = 4. */
    for (int k = 0; k < K; ++k) printf("  %8.6f", matrix[t + k * T]);
    printf("\n");
  }
}

static void print_results(const double *F, const double *G, const double *Tau, int T, int K) {
  print_table("F, filtered", F, T, K);
  print_table("G, predicted", G, T, K);
  print_table("Tau, smoothed", Tau, T, K);
  printf("\n");
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : DEFAULT_LIBRARY;
  library = open_library(path);
  if (library == NULL) {
    fprintf(stderr, "host: cannot load %s: %s\n", path, load_error());
    return 1;
  }

  {
    /* Column-major, so step 0 has likelihoods (0.9, 0.2). With the initial (0.5, 0.5) the products
       are 0.45 and 0.10, their sum 0.55, and row 0 of F prints as 0.818182 0.181818. */
    double emission[] = {0.9, 0.1, 0.2, 0.8};
    double initial[] = {0.5, 0.5};
    double transition[] = {0.7, 0.4, 0.3, 0.6};
    /* Variables and not constants, since the drivers take dimensions by address. */
    int T = 2, K = 2;
    double F[4] = {0}, G[4] = {0}, Tau[4] = {0};
    ((forward_fn)symbol("Forward"))(emission, initial, transition, &T, &K, F);
    ((backward_fn)symbol("Backward"))(F, transition, &T, &K, Tau, G);
    printf("Homogeneous chain, T = 2, K = 2\n");
    print_results(F, G, Tau, T, K);
  }

  /* Both annotated runs below share these inputs, which the drivers hand back unchanged. */
  double emission[] = {0.9, 0.1, 0.5, 0.2, 0.8, 0.5};
  /* One column per class: annotation[0] = 2 selects (0.9, 0.1) for step 0. */
  double initial[] = {0.5, 0.5, 0.9, 0.1};
  /* Two 2 x 2 blocks, class 1 first. The class of the arriving step picks the block, so 0 -> 1
     uses class 1 and 1 -> 2 uses class 2, whose rows are (0.1, 0.9) and (0.2, 0.8). */
  double transition[] = {0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8};
  int annotation[] = {2, 1, 2};
  int T = 3, K = 2, M = 2;
  {
    double F[6] = {0}, G[6] = {0}, Tau[6] = {0};
    ((forward_annot_fn)symbol("Forward_Annot"))(emission, initial, transition, annotation, &T, &K, &M, F);
    ((backward_annot_fn)symbol("Backward_Annot"))(F, transition, annotation, &T, &K, &M, Tau, G);
    printf("Annotated chain, T = 3, K = 2, M = 2, classes 2 1 2\n");
    print_results(F, G, Tau, T, K);
  }
  {
    /* The flag sits on the step being left: restart[1] replaces the transition 1 -> 2. Its weight
       no longer depends on the arriving state, so both states get the same predicted weight, and
       with both likelihoods 0.5 row 2 of F becomes (0.5, 0.5). */
    int restart[] = {0, 1, 0};
    double F[6] = {0}, G[6] = {0}, Tau[6] = {0};
    ((forward_restart_fn)symbol("Forward_Annot_restart0"))(emission, initial, transition, annotation, restart,
                                                           &T, &K, &M, F);
    ((backward_restart_fn)symbol("Backward_Annot_restart0"))(initial, F, transition, annotation, restart, &T,
                                                             &K, &M, Tau, G);
    printf("Annotated chain with a restart between steps 1 and 2\n");
    print_results(F, G, Tau, T, K);
  }

  /* Addresses obtained through symbol are invalid from here on, so this follows the last driver
     call. */
  close_library(library);
  return 0;
}

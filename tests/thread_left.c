/* A program whose first thread ends while another runs on, as Wine's
   winedevice.exe was seen left: the kernel shows the process as a zombie,
   but it is live until its last thread ends. */
#include <pthread.h>
#include <unistd.h>

static void *wait_forever(void *unused) {
  (void)unused;
  for (;;) pause();
  return NULL;
}

int main(void) {
  pthread_t other;
  if (pthread_create(&other, NULL, wait_forever, NULL) != 0) return 1;
  pthread_exit(NULL);
}

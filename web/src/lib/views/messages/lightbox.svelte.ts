// The picture shown over the window.
/* eslint-disable @typescript-eslint/no-explicit-any */
class LightboxStore {
  current = $state.raw<any | null>(null);
  open(attachment: any) {
    this.current = attachment;
  }
  close() {
    this.current = null;
  }
}

export const lightbox = new LightboxStore();

// The GIF shown over the window; tiles pause while it is open.
class GifLightboxStore {
  current = $state.raw<any | null>(null);
  open(gif: any) {
    this.current = gif;
  }
  close() {
    this.current = null;
  }
}

export const gifLightbox = new GifLightboxStore();

// The WebAssembly build of libjpeg-turbo's decoder ships without types: its factory
// resolves to a module whose JPEGDecoder class the tile decoder worker uses.
declare module "@cornerstonejs/codec-libjpeg-turbo-8bit/decodewasmjs" {
  const createDecoderModule: (options: { locateFile(path: string): string }) => Promise<{
    JPEGDecoder: new () => unknown;
  }>;
  export default createDecoderModule;
}

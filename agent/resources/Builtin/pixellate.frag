#version 120
#extension GL_ARB_texture_rectangle : enable
// Pixellate: square blocks, each the colour of the picture at its middle.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float blockSize;  // pixels of a 720-line picture

void main() {
    float block = blockSize * inputImageSize.y / 720.0;
    // The grid is laid from the picture's middle, so the blocks sit evenly.
    vec2 middle = 0.5 * inputImageSize;
    vec2 cell = floor((gl_TexCoord[0].st - middle) / block);
    gl_FragColor = texture2DRect(inputImage, floor(middle + (cell + 0.5) * block) + 0.5);
}

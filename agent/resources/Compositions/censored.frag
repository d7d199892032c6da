#version 120
#extension GL_ARB_texture_rectangle : enable
// Censored: a pixellated box over one part of the picture, the rest untouched.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;    // 0 to 1, left to right: the box's middle
uniform float centreY;    // 0 to 1, bottom to top
uniform float boxSize;    // the box's height, a share of the picture's
uniform float blockSize;  // pixels of a 720-line picture

void main() {
    vec2 at = gl_TexCoord[0].st;
    float block = blockSize * inputImageSize.y / 720.0;
    // Pixels uploaded top row first run downwards here, rendered ones upwards.
    float y = dFdy(at.y) < 0.0 ? 1.0 - centreY : centreY;
    vec2 middle = vec2(centreX, y) * inputImageSize;
    // A box a little taller than wide, as a face is, in whole blocks.
    vec2 blocks = max(floor(vec2(0.4, 0.5) * boxSize * inputImageSize.y / block + 0.5), 1.0);
    vec2 d = at - middle;
    bool inside = all(lessThan(abs(d), blocks * block));
    vec2 blockMiddle = middle + (floor(d / block) + 0.5) * block;
    gl_FragColor = texture2DRect(inputImage, inside ? floor(blockMiddle) + 0.5 : at);
}

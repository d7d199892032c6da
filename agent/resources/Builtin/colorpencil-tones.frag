#version 120
#extension GL_ARB_texture_rectangle : enable
// Colour pencil, first pass: at half the size, the picture smoothed (red, green,
// blue) and the strength of its edges (alpha), for the strokes and the outlines.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform vec2 outputSize;

void main() {
    // Four filtered reads at the corners of this pixel's patch, each the
    // average of four pixels: their mean and a Sobel-like gradient of each
    // colour, so that an edge between colours of one brightness counts too.
    vec2 at = gl_TexCoord[0].st;
    vec2 d = 0.5 * inputImageSize / outputSize;
    vec4 ne = texture2DRect(inputImage, at + d);
    vec4 sw = texture2DRect(inputImage, at - d);
    vec4 se = texture2DRect(inputImage, at + vec2(d.x, -d.y));
    vec4 nw = texture2DRect(inputImage, at + vec2(-d.x, d.y));
    vec3 across = (ne + se - sw - nw).rgb, down = (ne + nw - sw - se).rgb;
    float edge = 0.3 * sqrt(dot(across, across) + dot(down, down));
    gl_FragColor = vec4(0.25 * (ne + sw + se + nw).rgb, clamp(edge, 0.0, 1.0));
}

#version 120
#extension GL_ARB_texture_rectangle : enable
// City lights, the glow's blur in one direction: a nine-tap gaussian read as
// five filtered reads (each pair of taps is one read between them, weighted
// by the pair's sum).
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float radius;    // pixels of a 720-line picture: twice the gaussian's deviation
uniform bool vertical;

void main() {
    // The picture here is smaller than the camera's: its own height tells by
    // how much. Making it smaller and then larger again blurs it a little
    // already (about a third of a pixel squared here), which is left out.
    float sigma = 0.5 * radius * inputImageSize.y / 720.0;
    sigma = sqrt(max(sigma * sigma - 0.3, 0.09));
    float k = -0.5 / (sigma * sigma);
    float w1 = exp(k), w2 = exp(4.0 * k), w3 = exp(9.0 * k), w4 = exp(16.0 * k);
    float near = (w1 + 2.0 * w2) / (w1 + w2), far = (3.0 * w3 + 4.0 * w4) / (w3 + w4);
    vec2 step = vertical ? vec2(0.0, 1.0) : vec2(1.0, 0.0);
    vec2 at = gl_TexCoord[0].st;
    vec4 sum = texture2DRect(inputImage, at) +
               (w1 + w2) * (texture2DRect(inputImage, at + near * step) + texture2DRect(inputImage, at - near * step)) +
               (w3 + w4) * (texture2DRect(inputImage, at + far * step) + texture2DRect(inputImage, at - far * step));
    gl_FragColor = sum / (1.0 + 2.0 * (w1 + w2 + w3 + w4));
}
